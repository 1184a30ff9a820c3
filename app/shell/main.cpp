// The settings application Veldrune: sits in the tray, starts and watches the engine, reads
// its state every second and sends it the person's commands; its windows open on demand.
#include "app/shell/application.hpp"

int main(int argc, char** argv) { return veldrune::app::Main::main(argc, argv); }
