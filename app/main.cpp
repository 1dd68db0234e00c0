#include "app/QuorvelApp.h"

int main(int argc, char** argv) { return quorvel::app::runQuorvelApp(argc, argv); }
