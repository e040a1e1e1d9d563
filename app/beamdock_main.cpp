// The beamdock executable: the meeting client's companion process.
#include "app/startup.h"

int main(int argc, char** argv) { return bd_app::beamdock_main(argc, argv); }
