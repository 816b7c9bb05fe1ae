// A paste target for the desktop tests: one focused text field. Every change
// of its text is printed as "<CLOCK_REALTIME ns> <text>" on one line, so a
// test sees what arrived and a benchmark when it arrived.
#include <QApplication>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>
#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("hb-target"));
  auto* field = new QLineEdit(&window);
  field->setAccessibleName(QStringLiteral("target"));
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(field);
  window.resize(420, 60);
  QObject::connect(field, &QLineEdit::textChanged, [](const QString& text) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::printf("%lld %s\n", static_cast<long long>(ns), text.toUtf8().constData());
    std::fflush(stdout);
  });
  window.show();
  field->setFocus();
  std::printf("0 ready\n");
  std::fflush(stdout);
  return app.exec();
}
