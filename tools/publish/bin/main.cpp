// varnel2-publish: the release engineer's tool for signed update documents and payload archives.
#include <iostream>
#include <string>
#include <vector>

#include "publish_cli.h"

#ifdef _WIN32
#include "win32_text.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(varnel2::win32::narrow(argv[i]));
  return varnel2::publish::runPublisher(args, std::cout, std::cerr);
}
#else
int main(int argc, char** argv) {
  return varnel2::publish::runPublisher(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                        std::cerr);
}
#endif
