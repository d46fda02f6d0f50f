// Export and import of the whole database file. Each card of the Data screen has
// its own instance: the export card's holds the download button, the import
// card's the file input, its name, the import button and the status line.
import { Controller } from "@hotwired/stimulus";
import { dbExport, stageImport } from "/js/db.js";
import { confirmDialog } from "/js/confirm_dialog.js";
import { errorText } from "/js/error_text.js";
import { isDesktop } from "/js/is_desktop.js";
import { report } from "/js/report.js";

export const DOWNLOAD_NAME = "fern-path.sqlite3";
export const DOWNLOAD_TYPE = "application/x-sqlite3";
export const URL_LIFETIME_MS = 10000;

export const DOWNLOAD_FINISHED_EVENT = "download://finished";
export const DOWNLOAD_FAILED_EVENT = "download://failed";

// The header's read and write versions (bytes 18 and 19) are 2 in WAL mode:
// the file was copied from a database in use, and what its "-wal" companion
// still held is not in it.
export function walModeHeader(bytes) {
  return bytes.length > 19 && bytes[18] === 2 && bytes[19] === 2;
}

// The question before an import takes the place of all the data.
export function replaceQuestion(fileName, walMode = false) {
  const question = `Replace all data with "${fileName}"?`;
  if (!walMode) return question;
  return (
    `${question}\n\n"${fileName}" is a copy of a database that was in use (WAL mode): ` +
    `changes still in its "-wal" file are not in it and will be missing after the import.`
  );
}

export default class extends Controller {
  static targets = ["fileInput", "fileName", "importBtn", "importStatus", "downloadBtn", "downloadStatus"];

  async download() {
    const button = this.downloadBtnTarget;
    const label = button.textContent;
    button.disabled = true;
    button.textContent = "Preparing…";
    if (this.hasDownloadStatusTarget) this.downloadStatusTarget.textContent = "";
    try {
      const bytes = await dbExport();
      // The shell saves the file on its own; it says where once it is written.
      if (isDesktop) await reportWhereSaved(this.hasDownloadStatusTarget ? this.downloadStatusTarget : null);
      const url = URL.createObjectURL(new Blob([bytes], { type: DOWNLOAD_TYPE }));
      const link = document.createElement("a");
      link.href = url;
      link.download = DOWNLOAD_NAME;
      link.click();
      setTimeout(() => URL.revokeObjectURL(url), URL_LIFETIME_MS);
    } catch (err) {
      report("data", "export failed", err);
      alert(`Download failed: ${errorText(err)}`);
    } finally {
      button.disabled = false;
      button.textContent = label;
    }
  }

  pickFile() {
    this.fileInputTarget.click();
  }

  onFileChange() {
    const file = this.fileInputTarget.files?.[0];
    if (!file) return;
    this.fileNameTarget.textContent = file.name;
    this.importBtnTarget.disabled = false;
  }

  async import() {
    const file = this.fileInputTarget.files?.[0];
    if (!file) return;
    this.importBtnTarget.disabled = true;
    if (!(await agreesToReplace(file))) {
      this.importBtnTarget.disabled = false;
      return;
    }
    this.importStatusTarget.textContent = "Importing…";
    try {
      await stageImport(await file.arrayBuffer());
    } catch (err) {
      report("data", "import failed", err);
      this.importStatusTarget.textContent = `Error: ${errorText(err)}`;
      this.importBtnTarget.disabled = false;
      return;
    }
    this.importStatusTarget.textContent = "Imported — reloading…";
    // A full load, so the next start swaps the staged file in and migrates it.
    window.location.assign("/");
  }
}

// Listens for the end of the next download, before it starts, so the answer cannot be missed.
async function reportWhereSaved(status) {
  const { once } = await import("/js/vendor/shell-bindings.js");
  const stops = [];
  const stopAll = () => stops.forEach((stop) => Promise.resolve(stop()).catch(() => {}));
  stops.push(
    await once(DOWNLOAD_FINISHED_EVENT, ({ payload }) => {
      stopAll();
      if (status) status.textContent = `Saved to ${payload?.path}`;
    }),
    await once(DOWNLOAD_FAILED_EVENT, ({ payload }) => {
      stopAll();
      report("data", "download failed", payload?.error);
      alert(`Download failed: ${payload?.error}`);
    }),
  );
}

async function agreesToReplace(file) {
  try {
    const header = new Uint8Array(await file.slice(0, 100).arrayBuffer());
    return await confirmDialog(replaceQuestion(file.name, walModeHeader(header)));
  } catch (err) {
    // No answer is no: the data stays as it is.
    report("data", "import question failed", err);
    return false;
  }
}
