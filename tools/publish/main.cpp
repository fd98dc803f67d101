// varnel2-publish: the release engineer's tool for signed update documents and payload archives.
#include <iostream>
#include <string>
#include <vector>

#include "publish_cli.h"

#ifdef _WIN32
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    // With a length of -1 the first call reports the size needed including the terminating null,
    // so "ab" gives 3 and the string is sized 2; a failed call gives 0 and an empty argument.
    const int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(size > 0 ? size - 1 : 0, '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), size, nullptr, nullptr);
    args.push_back(std::move(arg));
  }
  return varnel2::publish::runPublisher(args, std::cout, std::cerr);
}
#else
int main(int argc, char** argv) {
  return varnel2::publish::runPublisher(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
#endif
