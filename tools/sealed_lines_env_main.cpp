/*
 * Hands the command line to run_env_tool and returns its result as the exit status.
 */
#include "env_tool.h"

int main(int argc, char** argv) {
    return run_env_tool(argc, argv);
}
