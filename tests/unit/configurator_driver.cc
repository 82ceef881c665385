// Runs the consumer's command line alone and prints the parameters it got,
// so that help, version and parse errors can be checked as a user sees them.
#include <iostream>

#include "config/ConsumerConfigurator.h"

int main(int argc, char **argv) {
  ConsumerConfigurator configurator(argc, argv);
  std::cout << configurator.bannerText();
  return 0;
}
