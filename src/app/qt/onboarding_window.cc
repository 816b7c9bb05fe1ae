/*
 * Builds the first-run window: a step banner, a stack of five pages whose index is the model's
 * step, and a footer stack that switches between its own Back and Next buttons and the server
 * picker's footer. The OnboardingModel drives it all: its onChange calls refresh(), which reads
 * back the step, the footer choice, the button states, the permission rows and the readiness of
 * the finish page. The finish page is a second stack indexed by FinishPage. Coloured symbol
 * pixmaps are recorded in symbols_ and redrawn when the palette changes. Show and hide report
 * appear() and disappear() to the model.
 */
#include "app/qt/onboarding_window.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/qt/hotkey_capture_field.h"
#include "app/qt/server_picker_views.h"
#include "app/qt/symbols.h"

namespace hb::app::qt {

using Model = OnboardingModel;
using RC = DoneReadiness::Case;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
QString qs(const char* s) { return QString::fromUtf8(s); }

// Takes the font by value and also sets the weight, which defaults to Normal.
QFont pointFont(QFont f, qreal points, QFont::Weight weight = QFont::Normal) {
  f.setPointSizeF(points);
  f.setWeight(weight);
  return f;
}

// Title 22 pt, title-2 17 pt, body 13 pt, caption 11 pt.
QLabel* label(const QString& text, QWidget* parent, qreal points, bool secondary, bool bold = false,
              bool centred = false) {
  auto* l = new QLabel(text, parent);
  // Some texts carry a server's name from the LAN: never read as markup.
  l->setTextFormat(Qt::PlainText);
  l->setFont(pointFont(l->font(), points, bold ? QFont::DemiBold : QFont::Normal));
  l->setWordWrap(true);
  if (centred) l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  // Secondary texts get the secondary colour.
  if (secondary) setSecondary(l);
  l->setAccessibleName(text);
  return l;
}

QPushButton* button(const QString& title, QWidget* parent) {
  auto* b = new QPushButton(title, parent);
  // Return presses a focused button, as Space does.
  b->setAutoDefault(true);
  b->setAccessibleName(title);
  // The object name is the title, the same as the accessible name.
  b->setObjectName(title);
  return b;
}

// Indices into finishPages_, in the order makeFinish adds its columns; the two orders must match
// for refreshFinish to show the right page.
enum FinishPage { kConnecting = 0, kWaiting, kApproval, kFailed, kDeferred, kReady };

}  // namespace

// Five capsules side by side; the current step's in the accent colour.
class StepBanner final : public QWidget {
 public:
  explicit StepBanner(QWidget* parent) : QWidget(parent) {
    setFixedHeight(4);
    setAccessibleName(QStringLiteral("Step"));
  }
  void setCurrent(int step) {
    current_ = step;
    // The step counts from zero and the description from one, so step 2 is read as "Step 3 of" the
    // total.
    setAccessibleDescription(QStringLiteral("Step %1 of %2").arg(step + 1).arg(Model::kTotalSteps));
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int n = Model::kTotalSteps;
    const qreal gap = 10;
    // Gaps come off first: a 560-pixel banner with five steps and 10-pixel gaps gives (560 - 40) /
    // 5 = 104 pixels per capsule.
    const qreal w = (width() - gap * (n - 1)) / n;
    QColor other = secondaryColor(palette());
    other.setAlphaF(0.25f);
    for (int i = 0; i < n; ++i) {
      QRectF r(i * (w + gap), 0, w, height());
      QPainterPath path;
      // A radius of half the 4-pixel height makes both ends fully round.
      path.addRoundedRect(r, height() / 2.0, height() / 2.0);
      p.fillPath(path, i == current_ ? palette().color(QPalette::Highlight) : other);
    }
  }

 private:
  int current_ = 0;
};

// The model is created in the initialiser list because each page builder reads model_.
OnboardingWindow::OnboardingWindow(OnboardingModel::Env env, HotkeyCaptureCoordinator& coordinator, QWidget* parent)
    : QWidget(parent, Qt::Window), model_(OnboardingModel::create(std::move(env))) {
  setWindowTitle(qs(Model::kWindowTitle));
  setAccessibleName(qs(Model::kWindowTitle));
  setMinimumSize(Model::kWidth, Model::kHeight);
  resize(Model::kWidth, Model::kHeight);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  auto* bannerBox = new QWidget(this);
  auto* bl = new QVBoxLayout(bannerBox);
  bl->setContentsMargins(20, 16, 20, 12);
  banner_ = new StepBanner(bannerBox);
  bl->addWidget(banner_);
  outer->addWidget(bannerBox);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  outer->addWidget(divider);

  pages_ = new QStackedWidget(this);
  pages_->addWidget(makeWelcome());
  serverStep_ = new ServerStepView(model_->serverModel(), model_->appState(), model_->loop(), {}, pages_);
  pages_->addWidget(serverStep_);
  pages_->addWidget(makePermissions());
  pages_->addWidget(makeHotkeys(coordinator));
  pages_->addWidget(makeFinish());
  // Pages are added in step order, since refresh() uses the model's step directly as the page
  // index.
  outer->addWidget(pages_, 1);

  footers_ = new QStackedWidget(this);
  auto* own = new QWidget(footers_);
  auto* fl = new QHBoxLayout(own);
  fl->setContentsMargins(24, 12, 24, 16);
  back_ = button(qs(Model::kBack), own);
  forward_ = button(qs(Model::kNext), own);
  // keyPressEvent clicks this button for Return when nothing focused has taken the key.
  forward_->setDefault(true);
  fl->addWidget(back_);
  fl->addStretch(1);
  fl->addWidget(forward_);
  QObject::connect(back_, &QPushButton::clicked, this, [this] { model_->back(); });
  QObject::connect(forward_, &QPushButton::clicked, this, [this] { model_->forward(); });
  // Footer index 0 is this row and index 1 is the picker's; refresh() chooses by
  // usesPickerFooter().
  footers_->addWidget(own);
  auto* pickerBox = new QWidget(footers_);
  auto* pl = new QVBoxLayout(pickerBox);
  pl->setContentsMargins(24, 12, 24, 16);
  pickerFooter_ = new ServerPickerFooter(model_->serverModel(), model_->loop(), pickerBox);
  pl->addWidget(pickerFooter_);
  footers_->addWidget(pickerBox);
  outer->addWidget(footers_);

  // Hooked up only after every page exists. refreshSymbols() runs first so the pixmaps exist
  // before the first refresh.
  model_->onChange = [this] { refresh(); };
  refreshSymbols();
  refresh();
}

OnboardingWindow::~OnboardingWindow() {
  // onChange is cleared before disappear(), so the model cannot call refresh() on a window being
  // destroyed.
  model_->onChange = nullptr;
  model_->disappear();
}

QWidget* OnboardingWindow::makeWelcome() {
  auto* page = new QWidget(this);
  auto* l = new QVBoxLayout(page);
  l->setContentsMargins(40, 20, 40, 20);
  l->setSpacing(12);
  l->addStretch(1);
  auto* icon = new QLabel(page);
  icon->setAlignment(Qt::AlignCenter);
  // Role 0 draws in the secondary colour; the pixmap itself is set later by refreshSymbols().
  symbols_.push_back({icon, Model::kWelcomeSymbol, 0});
  l->addWidget(icon);
  l->addWidget(label(qs(Model::kWelcomeTitle), page, 22, false, true, true));
  l->addWidget(label(qs(Model::kWelcomeBody), page, 13, true, false, true));
  l->addStretch(1);
  return page;
}

QWidget* OnboardingWindow::makePermissions() {
  auto* page = new QWidget(this);
  auto* l = new QVBoxLayout(page);
  l->setContentsMargins(32, 20, 32, 12);
  l->setSpacing(0);
  l->addWidget(label(qs(Model::kPermissionsTitle), page, 17, false, true));
  l->addSpacing(8);
  // The rows are built once, here. refreshPermissions matches the model's later rows to them by
  // index.
  for (const auto& row : model_->permissionRows()) {
    auto* r = new QWidget(page);
    auto* rl = new QHBoxLayout(r);
    rl->setContentsMargins(0, 10, 0, 10);
    rl->setSpacing(12);
    auto* sym = new QLabel(r);
    sym->setFixedSize(22, 22);
    permSymbols_.push_back(sym);
    rl->addWidget(sym, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(label(qs(row.label), r, 13, false));
    permHints_.push_back(label(qs(row.hint), r, 11, true));
    texts->addWidget(permHints_.back());
    rl->addLayout(texts, 1);
    auto* grant = button(qs(Model::kGrant), r);
    grant->setObjectName(qs(std::string("Grant ") + row.label));
    grant->setAccessibleName(qs(std::string("Grant ") + row.label));
    // Copied so each button's lambda grants its own permission.
    const Permission p = row.permission;
    QObject::connect(grant, &QPushButton::clicked, this, [this, p] { model_->grant(p); });
    grants_.push_back(grant);
    rl->addWidget(grant, 0, Qt::AlignVCenter);
    l->addWidget(r);
  }
  l->addStretch(1);
  return page;
}

QWidget* OnboardingWindow::makeHotkeys(HotkeyCaptureCoordinator& coordinator) {
  auto* page = new QWidget(this);
  auto* l = new QVBoxLayout(page);
  l->setContentsMargins(32, 20, 32, 12);
  l->setSpacing(10);
  l->addWidget(label(qs(Model::kHotkeysTitle), page, 17, false, true));
  l->addWidget(label(qs(Model::kHotkeysBody), page, 13, true));
  l->addSpacing(10);
  // The bindings hold only a weak reference, so they do not keep the model alive and give an empty
  // text once it is gone.
  std::weak_ptr<OnboardingModel> weak = model_;
  app::HotkeyCaptureField::Binding hold{[weak] {
                                          auto m = weak.lock();
                                          return m ? m->holdSpec() : std::string();
                                        },
                                        [weak](const std::string& v) {
                                          if (auto m = weak.lock()) m->setHoldSpec(v);
                                        }};
  app::HotkeyCaptureField::Binding toggle{[weak] {
                                            auto m = weak.lock();
                                            return m ? m->toggleSpec() : std::string();
                                          },
                                          [weak](const std::string& v) {
                                            if (auto m = weak.lock()) m->setToggleSpec(v);
                                          }};
  // Hold is created with allowEmpty false and toggle with allowEmpty true.
  holdRow_ = new HotkeyRow(qs(Model::kHoldTitle), qs(Model::kHoldSubtitle), coordinator, std::move(hold), false,
                           qs(Model::kHotkeyPlaceholder), page);
  toggleRow_ = new HotkeyRow(qs(Model::kToggleTitle), qs(Model::kToggleSubtitle), coordinator, std::move(toggle), true,
                             qs(Model::kHotkeyPlaceholder), page);
  l->addWidget(holdRow_);
  l->addSpacing(8);
  l->addWidget(toggleRow_);
  l->addStretch(1);
  return page;
}

QWidget* OnboardingWindow::makeFinish() {
  finishPages_ = new QStackedWidget(this);
  // One centred column per readiness: symbol, headline, body, extras.
  auto column = [this](const char* symbol, int role, const char* headline, QVBoxLayout** out) {
    auto* page = new QWidget(finishPages_);
    auto* l = new QVBoxLayout(page);
    l->setContentsMargins(48, 8, 48, 8);
    l->setSpacing(14);
    l->addStretch(1);
    if (symbol) {
      auto* icon = new QLabel(page);
      icon->setAlignment(Qt::AlignCenter);
      symbols_.push_back({icon, symbol, role});
      l->addWidget(icon);
    }
    if (headline) l->addWidget(label(qs(headline), page, 17, false, true, true));
    *out = l;
    finishPages_->addWidget(page);
    return page;
  };
  auto body = [](const QString& text, QWidget* page) {
    auto* b = label(text, page, 13, true, false, true);
    b->setContentsMargins(24, 0, 24, 0);
    return b;
  };
  QVBoxLayout* l = nullptr;

  // The kConnecting column has no symbol and no headline. A bar with range 0 to 0 shows Qt's busy
  // animation instead of a value.
  QWidget* page = column(nullptr, 0, nullptr, &l);
  auto* spin = new QProgressBar(page);
  spin->setRange(0, 0);
  spin->setTextVisible(false);
  spin->setFixedWidth(160);
  spin->setAccessibleName(QStringLiteral("Working"));
  l->addWidget(spin, 0, Qt::AlignHCenter);
  connectingText_ = body(QString(), page);
  l->addWidget(connectingText_);
  l->addStretch(1);

  page = column(Model::kWaitingSymbol, 0, Model::kWaitingTitle, &l);
  l->addWidget(body(qs(Model::kWaitingBody), page));
  auto* progress = new QWidget(page);
  auto* pl = new QVBoxLayout(progress);
  pl->setContentsMargins(40, 0, 40, 0);
  pl->setSpacing(6);
  downloadText_ = label(QString(), progress, 13, true, false, true);
  downloadBar_ = new QProgressBar(progress);
  // The range 0 to 1000 gives steps of 0.1% when the fraction is scaled below.
  downloadBar_->setRange(0, 1000);
  downloadBar_->setTextVisible(false);
  downloadBar_->setAccessibleName(QStringLiteral("Download progress"));
  downloadPercent_ = label(QString(), progress, 12, true, false, true);
  QFont mono = downloadPercent_->font();
  mono.setStyleHint(QFont::Monospace);
  // A fixed-width font keeps the percentage the same width while its digits change.
  mono.setFamily(QStringLiteral("monospace"));
  downloadPercent_->setFont(mono);
  downloadBusy_ = new QProgressBar(progress);
  downloadBusy_->setRange(0, 0);
  downloadBusy_->setTextVisible(false);
  downloadBusy_->setAccessibleName(QStringLiteral("Finishing the download"));
  pl->addWidget(downloadText_);
  pl->addWidget(downloadBar_);
  pl->addWidget(downloadPercent_);
  pl->addWidget(downloadBusy_);
  l->addWidget(progress);
  l->addStretch(1);

  page = column(Model::kApprovalSymbol, 0, Model::kApprovalTitle, &l);
  l->addWidget(body(qs(Model::kApprovalBody), page));
  openSettings_ = button(qs(Model::kOpenSettings), page);
  QObject::connect(openSettings_, &QPushButton::clicked, this, [this] { model_->openSettings(); });
  l->addWidget(openSettings_, 0, Qt::AlignHCenter);
  l->addStretch(1);

  // Role 2 draws the failed symbol in yellow.
  page = column(Model::kFailedSymbol, 2, Model::kFailedTitle, &l);
  failedText_ = body(QString(), page);
  l->addWidget(failedText_);
  l->addWidget(label(qs(Model::kFailedHint), page, 12, true, false, true));
  l->addStretch(1);

  page = column(Model::kDeferredSymbol, 0, Model::kDeferredTitle, &l);
  l->addWidget(body(qs(Model::kDeferredBody), page));
  l->addStretch(1);

  // Role 1 draws the ready symbol in green.
  page = column(Model::kReadySymbol, 1, Model::kReadyTitle, &l);
  tryItPrompt_ = body(QString(), page);
  l->addWidget(tryItPrompt_);
  tryIt_ = new QPlainTextEdit(page);
  tryIt_->setPlaceholderText(qs(Model::kTryItPlaceholder));
  tryIt_->setAccessibleName(QStringLiteral("Try dictation here"));
  tryIt_->setObjectName(QStringLiteral("tryIt"));
  tryIt_->setFont(pointFont(tryIt_->font(), 14));
  tryIt_->setTabChangesFocus(true);
  {
    // Three lines high at first, at most five.
    const int line = QFontMetrics(tryIt_->font()).lineSpacing();
    // With a line spacing of 20 and a frame width of 1, frame is 10, giving a height of 70 to 110
    // pixels.
    const int frame = 2 * tryIt_->frameWidth() + 8;
    tryIt_->setMinimumHeight(3 * line + frame);
    tryIt_->setMaximumHeight(5 * line + frame);
  }
  l->addWidget(tryIt_);
  slowNote_ = label(QString(), page, 12, true, false, true);
  slowNote_->setContentsMargins(24, 0, 24, 0);
  l->addWidget(slowNote_);
  l->addStretch(1);
  return finishPages_;
}

void OnboardingWindow::refreshSymbols() {
  const QColor secondary = secondaryColor(palette());
  for (const Symbol& s : symbols_) {
    const QColor c = s.role == 1 ? QColor(0x34, 0xc7, 0x59) : s.role == 2 ? QColor(0xff, 0xcc, 0x00) : secondary;
    s.label->setPixmap(symbolPixmap(qs(s.name), c, 56, devicePixelRatioF()));
  }
  // Redraws the permission pixmaps too, because they also use palette colours.
  refreshPermissions();
}

void OnboardingWindow::refresh() {
  const int step = model_->step();
  banner_->setCurrent(step);
  pages_->setCurrentIndex(step);
  footers_->setCurrentIndex(model_->usesPickerFooter() ? 1 : 0);
  back_->setVisible(model_->showsBack());
  forward_->setText(qs(model_->forwardTitle()));
  forward_->setAccessibleName(forward_->text());
  forward_->setEnabled(model_->canAdvance());
  refreshPermissions();
  // Only on the hotkeys step do the fields reread their bound hotkeys.
  if (step == Model::kHotkeys) {
    holdRow_->field()->refresh();
    toggleRow_->field()->refresh();
  }
  refreshFinish();
}

void OnboardingWindow::refreshPermissions() {
  const auto rows = model_->permissionRows();
  const QColor secondary = secondaryColor(palette());
  // Bounded by both sizes, so more rows from the model than were built never index past the widget
  // vectors.
  for (std::size_t i = 0; i < rows.size() && i < grants_.size(); ++i) {
    const QColor c = rows[i].granted ? QColor(0x34, 0xc7, 0x59) : secondary;
    permSymbols_[i]->setPixmap(symbolPixmap(qs(rows[i].symbol), c, 22, devicePixelRatioF()));
    // Granted takes precedence over offline when both are set.
    permSymbols_[i]->setAccessibleName(qs(rows[i].label + (rows[i].granted   ? " granted"
                                                           : rows[i].offline ? " offline"
                                                                             : " not granted")));
    permHints_[i]->setText(qs(rows[i].hint));
    permHints_[i]->setAccessibleName(permHints_[i]->text());
    // Offline is nothing to grant.
    grants_[i]->setVisible(!rows[i].granted && !rows[i].offline);
  }
}

void OnboardingWindow::refreshFinish() {
  const DoneReadiness& r = model_->readiness();
  switch (r.kase) {
    case RC::checking:
    case RC::connecting:
      finishPages_->setCurrentIndex(kConnecting);
      // checking shows the model's fixed text; connecting shows the readiness message.
      connectingText_->setText(qs(r.kase == RC::checking ? std::string(Model::kChecking) : r.message));
      connectingText_->setAccessibleName(connectingText_->text());
      break;
    case RC::downloading: {
      finishPages_->setCurrentIndex(kWaiting);
      const auto p = model_->downloadProgress();
      using K = OnboardingModel::DownloadProgress::Kind;
      // The text label shows for text and error, the bar for bar, the percentage only for bar with
      // a non-empty text, and the busy bar for busy.
      downloadText_->setVisible(p.kind == K::text || p.kind == K::error);
      downloadText_->setText(qs(p.text));
      QPalette pal = downloadText_->palette();
      pal.setColor(QPalette::WindowText, p.kind == K::error ? QColor(0xd7, 0x2c, 0x2c) : secondaryColor(palette()));
      downloadText_->setPalette(pal);
      downloadBar_->setVisible(p.kind == K::bar);
      // Scales the fraction to the bar's range: 0.425 becomes 425.
      downloadBar_->setValue(static_cast<int>(p.fraction * 1000));
      downloadPercent_->setVisible(p.kind == K::bar && !p.text.empty());
      downloadPercent_->setText(qs(p.text));
      downloadBusy_->setVisible(p.kind == K::busy);
      break;
    }
    case RC::awaitingApproval:
      finishPages_->setCurrentIndex(kApproval);
      openSettings_->setVisible(model_->offersOpenSettings());
      break;
    case RC::failed:
      finishPages_->setCurrentIndex(kFailed);
      failedText_->setText(qs(r.message));
      failedText_->setAccessibleName(failedText_->text());
      break;
    case RC::deferred: finishPages_->setCurrentIndex(kDeferred); break;
    case RC::ready: {
      finishPages_->setCurrentIndex(kReady);
      tryItPrompt_->setText(qs(model_->tryItPrompt()));
      tryItPrompt_->setAccessibleName(tryItPrompt_->text());
      const auto note = model_->slowNote();
      slowNote_->setVisible(note.has_value());
      slowNote_->setText(note ? qs(*note) : QString());
      slowNote_->setAccessibleName(slowNote_->text());
      break;
    }
  }
}

void OnboardingWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Runs on every show, spontaneous or not, followed by a full refresh.
  model_->appear();
  refresh();
}

void OnboardingWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  model_->disappear();
}

void OnboardingWindow::keyPressEvent(QKeyEvent* event) {
  // Reaches here only when the focused control did not take Return itself.
  // On the server step the picker's footer holds the forward button.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    if (model_->usesPickerFooter()) {
      pickerFooter_->pressDefault();
      return;
    }
    // A disabled forward button falls through to the base handling.
    if (forward_->isEnabled()) {
      forward_->click();
      return;
    }
  }
  QWidget::keyPressEvent(event);
}

void OnboardingWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A palette change, such as a switch between light and dark, needs the coloured pixmaps redrawn;
  // nothing is redrawn while no symbol has been recorded yet.
  if (event->type() == QEvent::PaletteChange && !symbols_.empty()) refreshSymbols();
}

}  // namespace hb::app::qt
