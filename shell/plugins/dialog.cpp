/*
 * Turns a message command's JSON arguments into a MessageSpec, shows it as a modal GTK message
 * dialog from the main loop, and settles the page's promise from the dialog's response signal. A
 * heap Pending carries the spec and the Reply from showing to answering, and the destroy notifier
 * given when the handler is connected deletes it. The page script replaces alert with a call to
 * this command that does not wait for the answer.
 */
#include "shell/plugins/dialog.h"

#include <gtk/gtk.h>

#include "shell/runtime.h"

namespace shell {

namespace {

using Button = MessageSpec::Button;

// Strings pass unchanged, null becomes empty, and anything else becomes its compact JSON text,
// with invalid UTF-8 replaced instead of throwing.
std::string text_of(const nlohmann::json &v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status parse_buttons(const nlohmann::json &b, MessageSpec &out) {
  // Appends every element as a label and fails on a non-array or a non-string element; the caller
  // checks the count.
  const auto two = [&](const nlohmann::json &pair, std::vector<std::string> &labels) {
    if (!pair.is_array()) return false;
    for (const auto &l : pair) {
      if (!l.is_string()) return false;
      labels.push_back(l.get<std::string>());
    }
    return true;
  };
  // Cancel is the dismissal answer unless a branch below sets another, even for Ok, where no
  // Cancel button exists.
  out.dismissed = "Cancel";
  // A missing buttons value arrives as null, so plain Ok is the default.
  if (b.is_null() || b == "Ok") {
    out.buttons = {{"OK", "Ok", Button::Role::ok}};
  } else if (b == "OkCancel") {
    out.buttons = {{"Cancel", "Cancel", Button::Role::cancel}, {"OK", "Ok", Button::Role::ok}};
  } else if (b == "YesNo") {
    out.buttons = {{"No", "No", Button::Role::no}, {"Yes", "Yes", Button::Role::yes}};
    out.dismissed = "No";
  } else if (b == "YesNoCancel") {
    out.buttons = {{"Cancel", "Cancel", Button::Role::cancel}, {"No", "No", Button::Role::no},
                   {"Yes", "Yes", Button::Role::yes}};
  } else if (b.is_object() && b.contains("OkCustom") && b["OkCustom"].is_string()) {
    const std::string ok = b["OkCustom"].get<std::string>();
    out.buttons = {{ok, ok, Button::Role::ok}};
  } else if (b.is_object() && b.contains("OkCancelCustom")) {
    std::vector<std::string> l;
    if (!two(b["OkCancelCustom"], l) || l.size() != 2) return Error{"OkCancelCustom needs two button labels"};
    // Labels arrive as [ok, cancel] and are added cancel first: ["Save", "Discard"] gives buttons
    // Discard then Save, and closing the dialog answers Discard.
    out.buttons = {{l[1], l[1], Button::Role::cancel}, {l[0], l[0], Button::Role::ok}};
    out.dismissed = l[1];
  } else if (b.is_object() && b.contains("YesNoCancelCustom")) {
    std::vector<std::string> l;
    if (!two(b["YesNoCancelCustom"], l) || l.size() != 3) return Error{"YesNoCancelCustom needs three button labels"};
    // Labels arrive as [yes, no, cancel] and are added in reverse; the cancel label is also the
    // answer when the dialog is closed.
    out.buttons = {{l[2], l[2], Button::Role::cancel}, {l[1], l[1], Button::Role::no}, {l[0], l[0], Button::Role::yes}};
    out.dismissed = l[2];
  } else {
    return Error{"unknown dialog buttons: " + text_of(b)};
  }
  return {};
}

int response_of(Button::Role role) {
  switch (role) {
    case Button::Role::ok: return GTK_RESPONSE_OK;
    case Button::Role::cancel: return GTK_RESPONSE_CANCEL;
    case Button::Role::yes: return GTK_RESPONSE_YES;
    case Button::Role::no: return GTK_RESPONSE_NO;
  }
  // Reached only for a role value outside the four cases.
  return GTK_RESPONSE_NONE;
}

struct Pending {
  MessageSpec spec;
  Reply reply;
};

void on_dialog_response(GtkDialog *dialog, gint response, gpointer data) {
  auto *p = static_cast<Pending *>(data);
  // A response that no button carries, such as closing the window, answers spec.dismissed; if two
  // buttons share a role, the later one's answer wins.
  std::string answer = p->spec.dismissed;
  for (const auto &b : p->spec.buttons)
    if (response_of(b.role) == response) answer = b.answer;
  p->reply(Response::ok(answer));
  // p is not deleted here; the notifier given to g_signal_connect_data frees it.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

} // namespace

// Searches all buttons for a cancel role before any no role, so the order of the buttons does not
// matter; without either, the last button is used, which for Ok and OkCustom is the only one.
const MessageSpec::Button &safe_default(const MessageSpec &spec) {
  for (const auto role : {Button::Role::cancel, Button::Role::no})
    for (const auto &b : spec.buttons)
      if (b.role == role) return b;
  return spec.buttons.back();
}

Result<MessageSpec> parse_message(const nlohmann::json &args, const std::string &default_title) {
  if (!args.is_object()) return Error{"message needs an arguments object"};
  MessageSpec out;
  out.message = text_of(args.value("message", nlohmann::json()));
  const auto title = args.value("title", nlohmann::json());
  out.title = title.is_string() ? title.get<std::string>() : default_title;
  // Only a string kind counts: a missing or non-string kind reads as info, and so does any string
  // other than warning or error.
  const std::string kind = args.value("kind", nlohmann::json("info")).is_string() ? args.value("kind", "info") : "info";
  out.kind = kind == "warning" ? MessageSpec::Kind::warning
             : kind == "error" ? MessageSpec::Kind::error
                               : MessageSpec::Kind::info;
  // Button errors are rewrapped so the command fails with parse_buttons' own text.
  if (const auto buttons = parse_buttons(args.value("buttons", nlohmann::json()), out); !buttons) return Error{buttons.error()};
  return out;
}

std::vector<Command> DialogPlugin::commands() {
  // Shown from the main loop and answered from the response signal: the loop
  // keeps running while the dialog waits, and so do the window's other calls.
  return {
      {"message", RunOn::main,
       [this](const Request &r, Reply reply) {
         // The title falls back to the product name whenever the title argument is not a string.
         auto spec = parse_message(r.args, app_->context().product_name);
         if (!spec) return reply(Response::fail(spec));
         // The reply moves into Pending here; from now on only on_dialog_response answers the
         // page.
         auto *p = new Pending{std::move(*spec), std::move(reply)};
         const GtkMessageType type = p->spec.kind == MessageSpec::Kind::warning ? GTK_MESSAGE_WARNING
                                     : p->spec.kind == MessageSpec::Kind::error ? GTK_MESSAGE_ERROR
                                                                                : GTK_MESSAGE_INFO;
         GtkWindow *parent = app_->window(r.caller.window);
         // The text is an argument of "%s", never the format itself.
         GtkWidget *dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE,
                                                    "%s", p->spec.message.c_str());
         gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
         gtk_window_set_title(GTK_WINDOW(dialog), p->spec.title.c_str());
         for (const auto &b : p->spec.buttons)
           gtk_dialog_add_button(GTK_DIALOG(dialog), b.label.c_str(), response_of(b.role));
         // Return answers the default button and the focus starts on it: in a
         // question that is the way out, never the yes that deletes or replaces.
         const int safe = response_of(safe_default(p->spec).role);
         gtk_dialog_set_default_response(GTK_DIALOG(dialog), safe);
         if (GtkWidget *button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), safe))
           gtk_widget_grab_focus(button);
         // The notifier deletes Pending when the handler is released with the dialog, so the spec
         // and reply live exactly as long as the dialog can still answer.
         g_signal_connect_data(dialog, "response", G_CALLBACK(on_dialog_response), p,
                               [](gpointer data, GClosure *) { delete static_cast<Pending *>(data); },
                               G_CONNECT_DEFAULT);
         gtk_widget_show(dialog);
       }},
  };
}

// The script does nothing when the bridge object is missing, leaving the page's own alert and
// confirm in place.
std::string DialogPlugin::page_script() const {
  return R"JS((() => {
  const bridge = window.__FERN_BRIDGE__;
  if (!bridge) return;
  // alert shows the native dialog and returns at once, as the pages expect.
  window.alert = function alert(message) {
    bridge.invoke("plugin:dialog|message", { message: message === undefined ? "" : String(message) }).catch((e) => {
      console.error("[shell] alert failed", e);
    });
  };
  // There is no synchronous answer to give; callers use the bindings' dialogConfirm.
  window.confirm = async function confirm(message) {
    return bridge.invoke("plugin:dialog|confirm", { message: message === undefined ? "" : String(message) });
  };
})();
)JS";
}

} // namespace shell
