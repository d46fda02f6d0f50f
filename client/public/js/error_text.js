// What a failure says, for a log line or a message on the page: thrown values
// are not always Error objects (the shell's commands reject with plain strings).
export const errorText = (err) => err?.message ?? String(err);
