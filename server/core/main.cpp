#include "server/core/app.h"

int main(int argc, char** argv) { return voxal::run_server_program(argc, argv); }
