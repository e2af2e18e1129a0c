// QuorvelService: the SSH and Telnet server program.
//
//   QuorvelService             run (as a systemd service or in the foreground)
//   QuorvelService RegServer   register the program in its program directory
//   QuorvelService Service     register it and install the systemd unit
//   QuorvelService UnregServer remove the registration and the unit
//   QuorvelService KeyGen      generate the host keys into the program directory
//
// The program directory is $QUORVEL_HOME, else the executable's directory.
#include "service/CServiceModule.h"
#include "service/ProgramDirectory.h"

int main(int argc, char** argv) {
    qv::CServiceModule module(qv::ProgramDirectory());
    return module.Main(argc, argv);
}
