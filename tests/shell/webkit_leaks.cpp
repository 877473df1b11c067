// The leak check's suppressions for the test programs that run the window
// shell: font and script-engine caches that those libraries keep until the
// process ends, and the accessibility bus connection that GTK's bridge
// (libatspi over libdbus; nothing of ours uses libdbus) opens on some runs
// and never closes.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libdbus-1.so\n";
}
