/*
 * Forwards the program's entry point to the namespaced main, whose return value becomes the exit
 * status.
 */
#include "main/cli.hpp"

int main(int argc, char** argv) { return vorlan_app::main::main(argc, argv); }
