// Yes-or-no questions before every deletion. The shell's page confirm box gives no
// usable answer, so the desktop asks through the native message dialog instead.
import { isDesktop } from "/js/is_desktop.js";

/** Resolves to true when the user agrees; `message` is plain text. */
export async function confirmDialog(message) {
  if (!isDesktop) return window.confirm(message);
  // Loaded on first use, so the browser target never needs the shell bindings.
  const { dialogConfirm } = await import("/js/vendor/shell-bindings.js");
  return (await dialogConfirm(message, { title: "Fern Path", kind: "warning" })) === true;
}
