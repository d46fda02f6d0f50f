#include "src/app.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "shell/context.h"
#include "shell/plugins/deep_link.h"
#include "shell/plugins/dialog.h"
#include "shell/plugins/fs.h"
#include "shell/plugins/opener.h"
#include "shell/plugins/single_instance.h"
#include "shell/plugins/sql.h"
#include "shell/runtime.h"
#include "src/local_server.h"

namespace app_lib {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  const shell::Catalogue *catalogue;
  std::optional<shell::AppContext> result;
  std::string error;
};

void *build_context_thread(void *data) {
  auto *job = static_cast<ContextJob *>(data);
  try {
    job->result = shell::build_app_context(*job->catalogue);
  } catch (const std::exception &e) {
    job->error = e.what();
  }
  return nullptr;
}

// The plugins have already passed the hand-over to deep-link handling; a second
// launch raises no window and announces nothing of its own.
void on_second_instance(shell::App &, const std::vector<std::string> &, const std::string &) {}

shell::Status on_setup(shell::App &app) {
  local_server::start(app.context());
  auto *deep_link = dynamic_cast<shell::DeepLinkPlugin *>(app.plugin("deep-link"));
  if (!deep_link) {
    std::fprintf(stderr, "the deep-link plugin is not registered\n");
    std::abort();
  }
  return deep_link->register_schemes(app);
}

} // namespace

shell::AppContext build_context_on_thread(const shell::Catalogue &catalogue) {
  ContextJob job{&catalogue, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_setname_np(thread, "ctx-generate");
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "context thread failed: %s\nfailed to create the generated application context\n",
                 job.error.c_str());
    std::exit(101);
  }
  return std::move(*job.result);
}

int run(int argc, char **argv) {
  local_server::install_default_log_sink();
  shell::App app(build_context_on_thread(shell::Catalogue::builtin()));
  app.add_plugin(std::make_unique<shell::SingleInstancePlugin>(on_second_instance));
  app.add_plugin(std::make_unique<shell::DeepLinkPlugin>());
  app.add_plugin(std::make_unique<shell::DialogPlugin>());
  app.add_plugin(std::make_unique<shell::OpenerPlugin>());
  app.add_plugin(std::make_unique<shell::FsPlugin>());
  app.add_plugin(std::make_unique<shell::SqlPlugin>());
  // The one-time codes of the bank link's hand-off to the browser.
  app.add_plugin(std::make_unique<local_server::HandOffPlugin>());
  app.set_setup(on_setup);
  const int status = app.run(argc, argv);
  // The server thread reads the catalogue and the log facade: it must be gone
  // before the statics are torn down.
  local_server::stop();
  return status;
}

} // namespace app_lib
