/*
 * Parses the publisher's command line and dispatches it: args[0] names a command in a fixed table,
 * which supplies the options that command accepts and the handler that runs it. parseArguments
 * splits the remaining words into named options and positional words, and handlers read them
 * through required and noPositional. Usage mistakes are thrown as UsageError and printed with the
 * usage text, while failed steps and other exceptions print only their message; both end in
 * kExitError.
 */
#include "publish_cli.h"

#include <functional>
#include <map>
#include <optional>
#include <set>

#include "base64.h"
#include "ed25519_sign.h"
#include "key_file.h"
#include "output_file.h"

namespace varnel2::publish {
namespace {

constexpr std::string_view kUsage =
    "usage: varnel2-publish COMMAND [OPTIONS]\n"
    "  keygen --out KEY\n"
    "      create a private key file (owner-only) and print its public key\n"
    "  public-key --key KEY\n"
    "      print the public key of a private key file\n";

// A command's options (--name value) and its remaining arguments.
struct Arguments {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Arguments parseArguments(const std::vector<std::string>& args, const std::set<std::string>& known) {
  Arguments parsed;
  // Starts at 1 because args[0] is the command name.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("--")) {
      parsed.positional.push_back(arg);
      continue;
    }
    const std::string name = arg.substr(2);
    if (!known.contains(name)) throw UsageError("unknown option " + arg);
    if (i + 1 >= args.size()) throw UsageError("option " + arg + " needs a value");
    // The word after an option is always taken as its value, even if it starts with "--", so
    // "--out --key" sets out to "--key"; emplace refusing an existing name is what rejects a
    // repeated option.
    if (!parsed.options.emplace(name, args[++i]).second) throw UsageError("option " + arg + " given twice");
  }
  return parsed;
}

const std::string& required(const Arguments& a, const std::string& name) {
  const auto it = a.options.find(name);
  if (it == a.options.end()) throw UsageError("option --" + name + " is required");
  return it->second;
}

void noPositional(const Arguments& a) {
  if (!a.positional.empty()) throw UsageError("unexpected argument " + a.positional.front());
}

// A failed step: the message is shown and nothing further is written.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void check(const std::optional<std::string>& failure) {
  if (failure) throw CommandError(*failure);
}

PrivateKey loadKey(const Arguments& a) {
  PrivateKey key;
  check(readPrivateKeyFile(pathFromUtf8(required(a, "key")), key));
  return key;
}

std::string publicKeyText(const PrivateKey& key) {
  const auto publicKey = publicKeyOf(key);
  if (!publicKey) throw CommandError("the public key could not be derived from the private key");
  return encodeBase64(*publicKey);
}

int keygen(const Arguments& a, std::ostream& out) {
  noPositional(a);
  const PrivateKey key = PrivateKey::generate();
  // The public key is derived before the key file is written, so a failed derivation leaves no
  // file behind.
  const std::string publicKey = publicKeyText(key);
  check(writePrivateKeyFile(pathFromUtf8(required(a, "out")), key));
  out << publicKey << "\n";
  return kExitOk;
}

int printPublicKey(const Arguments& a, std::ostream& out) {
  noPositional(a);
  out << publicKeyText(loadKey(a)) << "\n";
  return kExitOk;
}

struct Command {
  std::set<std::string> options;
  std::function<int(const Arguments&, std::ostream&)> run;
};

const std::map<std::string, Command>& commands() {
  // Built once, on the first call.
  static const std::map<std::string, Command> table = {
      {"keygen", {{"out"}, keygen}},
      {"public-key", {{"key"}, printPublicKey}},
  };
  return table;
}

}  // namespace

int runPublisher(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // No command at all is an error and sends the usage to err; an explicit request for help sends
  // it to out and succeeds.
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    (args.empty() ? err : out) << kUsage;
    return args.empty() ? kExitError : kExitOk;
  }
  const auto command = commands().find(args[0]);
  if (command == commands().end()) {
    err << "varnel2-publish: unknown command " << args[0] << "\n" << kUsage;
    return kExitError;
  }
  try {
    return command->second.run(parseArguments(args, command->second.options), out);
  } catch (const UsageError& e) {
    err << "varnel2-publish " << args[0] << ": " << e.what() << "\n" << kUsage;
  } catch (const std::exception& e) {
    err << "varnel2-publish " << args[0] << ": " << e.what() << "\n";
  }
  return kExitError;
}

}  // namespace varnel2::publish
