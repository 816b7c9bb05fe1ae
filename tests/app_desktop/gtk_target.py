"""A GTK 3 paste target for the desktop tests: one focused GtkEntry in a
window titled as the first argument (default "hb-gtk"). Every change of its
text is printed as "<CLOCK_REALTIME ns> <text>" on one line, and "0 ready"
once it is shown, as the Qt target does. Run with /usr/bin/python3 (python3-gi
and gir1.2-gtk-3.0)."""

import sys
import time

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402


def main():
    title = sys.argv[1] if len(sys.argv) > 1 else "hb-gtk"
    window = Gtk.Window(title=title)
    window.set_default_size(420, 60)
    entry = Gtk.Entry()
    window.add(entry)

    def changed(e):
        sys.stdout.write("%d %s\n" % (time.time_ns(), e.get_text()))
        sys.stdout.flush()

    entry.connect("changed", changed)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    entry.grab_focus()
    sys.stdout.write("0 ready\n")
    sys.stdout.flush()
    Gtk.main()


if __name__ == "__main__":
    main()
