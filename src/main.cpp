/*
 * Passes the command line to cmd::Execute, whose result becomes the exit status.
 */
#include "cmd/root.hpp"

int main(int argc, char** argv) { return cmd::Execute(argc, argv); }
