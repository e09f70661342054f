/*
 * Entry point that blocks the control signals, then runs the server program.
 */
#include "server/core/app.h"

int main(int argc, char** argv) {
  voxal::block_control_signals();
  return voxal::run_server_program(argc, argv);
}
