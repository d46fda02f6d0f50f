// What a plugin is to the shell: a named set of commands the pages may call
// (subject to the grants), an optional page script, and start/exit hooks.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/catalogue.h"
#include "shell/result.h"

namespace shell {

class App;

// Who is calling: the window and web view labels and the page's origin.
struct Caller {
  std::string window;
  std::string webview;
  std::string origin;
  bool local = false;  // the page was served from the built-in catalogue
};

struct Request {
  std::string command;  // "plugin:sql|select"
  nlohmann::json args = nlohmann::json::object();
  Bytes body;  // raw bytes, for commands that send them instead of JSON
  std::map<std::string, std::string> headers;
  Caller caller;
};

// A command's answer: a JSON value, raw bytes, or a failure text for the page.
// The value keeps its object keys in insertion order (SQL rows answer their
// columns in result order); plain nlohmann::json values convert implicitly.
struct Response {
  enum class Kind { json, bytes, error } kind = Kind::json;
  nlohmann::ordered_json value;
  Bytes bytes;
  std::string error;

  static Response ok(nlohmann::ordered_json v = nullptr) { return {Kind::json, std::move(v), {}, {}}; }
  static Response raw(Bytes b) { return {Kind::bytes, nullptr, std::move(b), {}}; }
  static Response fail(std::string text) { return {Kind::error, nullptr, {}, std::move(text)}; }
  static Response fail(const Error &error) { return fail(error.message); }
  // The failure of a result that did not succeed.
  template <class T> static Response fail(const Result<T> &failed) { return fail(failed.error()); }
};

// Settles the page's promise. Call exactly once, from any thread.
using Reply = std::function<void(Response)>;

enum class RunOn { main, pool };

struct Command {
  std::string name;  // without the "plugin:<plugin>|" prefix
  RunOn where;
  std::function<void(const Request &, Reply)> run;
};

class Plugin {
public:
  virtual ~Plugin() = default;
  // Commands are named "plugin:" + name() + "|" + command.
  virtual std::string name() const = 0;
  virtual std::vector<Command> commands() { return {}; }
  // Runs on the main thread, in registration order, before the loop starts.
  // Throwing std::runtime_error fails start-up.
  virtual void init(App &) {}
  // JavaScript run at document start in the top frame of every page.
  virtual std::string page_script() const { return {}; }
  // The loop has ended; the process is about to exit.
  virtual void on_exit(App &) {}
};

} // namespace shell
