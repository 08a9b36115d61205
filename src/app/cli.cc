#include "app/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <memory>
#include <string_view>

#include "core/utf8.h"
#include "platform/secrets.h"

namespace tovra {
namespace {

constexpr const char* kAbout =
    "Tovra Runner \u2014 connect your local machine as a sandbox for AI agents";

constexpr const char* kLongAbout =
    "Tovra Runner connects your local development environment to the Tovra cloud,\n"
    "allowing AI agents to execute commands and access files on your machine.\n"
    "\n"
    "The tovra CLI itself opens a WebSocket connection to the Tovra backend, so the\n"
    "machine only dials out. No public IP or open ports are required.\n";

// Everything the parser fills in; options are bound to plain strings and
// their presence is read from Option::count() afterwards.
struct Tree {
  CLI::App app{std::string(kAbout) + "\n\n" + kLongAbout, "tovra"};
  CLI::App* connect = nullptr;
  CLI::App* version = nullptr;
  CLI::App* help = nullptr;
  CLI::Option* token = nullptr;
  CLI::Option* url = nullptr;
  CLI::Option* work_dir = nullptr;
  std::string token_value, url_value, work_dir_value, help_topic;
  bool keep_awake = false, no_update_check = false, version_flag = false;
};

const CLI::Validator& utf8_text() {
  static const CLI::Validator v(
      [](const std::string& value) {
        return is_valid_utf8(value) ? std::string() : std::string("value is not valid UTF-8");
      },
      "");
  return v;
}

CLI::Option* add_text_option(CLI::App* sub, const char* name, std::string& value,
                             const char* type_name, const char* help) {
  return sub->add_option(name, value, help)->type_name(type_name)->check(utf8_text());
}

// The top-level usage line shows the subcommand as required: the parser
// itself allows none so that an unknown word is reported as unexpected
// rather than as a missing subcommand.
class Formatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, std::move(name));
    constexpr std::string_view kOptional = " [SUBCOMMAND]";
    if (app->get_parent() == nullptr) {
      if (auto pos = usage.find(kOptional); pos != std::string::npos) {
        usage.replace(pos, kOptional.size(), " SUBCOMMAND");
      }
    }
    return usage;
  }
};

void build(Tree& t) {
  t.app.formatter(std::make_shared<Formatter>());
  t.app.require_subcommand(0, 1);
  // The usual spelling of `tovra version`.
  t.app.add_flag("-V,--version", t.version_flag, "Print the version of tovra")
      ->disable_flag_override();

  t.connect =
      t.app.add_subcommand("connect", "Connect this machine as a runner to the Tovra cloud");
  t.token =
      add_text_option(t.connect, "--token", t.token_value, "TOKEN", "Runner authentication token");
  t.url = add_text_option(t.connect, "--url", t.url_value, "URL",
                          "WebSocket URL (e.g. wss://tovra.example.com/tovra/ws/v1/runner)");
  t.work_dir =
      add_text_option(t.connect, "--work-dir", t.work_dir_value, "WORK_DIR",
                      "Working directory for file operations (default: current directory)");
  t.connect
      ->add_flag("--keep-awake", t.keep_awake, "Prevent system sleep while the runner is connected")
      ->disable_flag_override();
  t.connect->add_flag("--no-update-check", t.no_update_check, "Skip CLI update check on startup")
      ->disable_flag_override();

  t.version = t.app.add_subcommand("version", "Print the version of tovra");

  t.help = t.app.add_subcommand("help", "Print this message or the help of the given subcommand");
  t.help->add_option("subcommand", t.help_topic, "Subcommand to describe")
      ->check(CLI::IsMember({"connect", "version", "help"}));
}

// "--token=" is an empty value like `--token ""`, which the parser would
// otherwise report as a missing value.
std::vector<std::string> split_empty_assignments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 1);
  for (const auto& a : args) {
    if (a == "--token=" || a == "--url=" || a == "--work-dir=") {
      out.push_back(a.substr(0, a.size() - 1));
      out.emplace_back();
    } else {
      out.push_back(a);
    }
  }
  return out;
}

// A flag takes no value. The parser refuses "--keep-awake=false" but would
// take "--keep-awake=true"; both are refused here. Returns the flag's name,
// or "" when every flag stands alone.
std::string flag_with_value(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--") break;
    for (std::string_view flag : {"keep-awake", "no-update-check"}) {
      std::string prefix = "--" + std::string(flag) + "=";
      if (a.rfind(prefix, 0) == 0) return std::string(flag);
    }
  }
  return "";
}

std::optional<std::string> value_of(const CLI::Option* opt, std::string& value) {
  if (opt->count() == 0) return std::nullopt;
  return std::move(value);
}

Command exit_with(int code) {
  Command c;
  c.kind = Command::Kind::kExit;
  c.exit_code = code;
  return c;
}

Command print_help_topic(Tree& t, std::ostream& out) {
  const CLI::App* topic = &t.app;
  std::string name = "tovra";
  if (!t.help_topic.empty()) {
    topic = t.app.get_subcommand(t.help_topic);
    name += " " + t.help_topic;
  }
  out << topic->get_formatter()->make_help(topic, name, CLI::AppFormatMode::Normal);
  return exit_with(0);
}

}  // namespace

Command parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err) {
  Tree t;
  build(t);

  if (args.empty()) {
    err << t.app.help();
    return exit_with(2);
  }

  if (std::string flag = flag_with_value(args); !flag.empty()) {
    t.app.exit(CLI::ArgumentMismatch::FlagOverride(flag), out, err);
    return exit_with(2);
  }

  std::vector<std::string> reversed = split_empty_assignments(args);
  std::reverse(reversed.begin(), reversed.end());
  try {
    t.app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    int code = t.app.exit(e, out, err);
    return exit_with(code == 0 ? 0 : 2);
  }

  if (t.version->parsed() || t.version_flag) {
    Command c;
    c.kind = Command::Kind::kVersion;
    return c;
  }
  if (t.help->parsed()) return print_help_topic(t, out);
  if (!t.connect->parsed()) {
    // Only reachable with arguments that select nothing, such as a lone "--".
    t.app.exit(CLI::RequiredError("A subcommand"), out, err);
    return exit_with(2);
  }

  Command c;
  c.kind = Command::Kind::kConnect;
  c.connect.token = value_of(t.token, t.token_value);
  c.connect.url = value_of(t.url, t.url_value);
  c.connect.work_dir = value_of(t.work_dir, t.work_dir_value);
  c.connect.keep_awake = t.keep_awake;
  c.connect.no_update_check = t.no_update_check;
  return c;
}

Command parse_command_line(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Command c = parse_command_line(args, std::cout, std::cerr);
  for (std::string& a : args) wipe(a);  // a --token value among them
  return c;
}

}  // namespace tovra
