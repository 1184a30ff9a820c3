// The program's entry: snapshot mode, or the application in the tray.
#pragma once

namespace veldrune::app {

struct Main {
  // The usage text or the version when asked (status 0), or for an unknown option (status 2);
  // snapshot mode when the arguments hold "--snapshot" and a folder (no crash reports, no
  // engine, no tray); otherwise crash reports, the crash test, a display (status 1 without
  // one), one instance per user, then the application with its engine. Returns the exit
  // status.
  static int main(int argc, char** argv);
};

}  // namespace veldrune::app
