// The desktop shell as the pages use it: commands with their answers, and
// events by name.
const shell = window.__KESTROVE_SHELL__;

export function invoke(command, args = {}) {
  return shell.invoke(command, args);
}

// Calls `handler(payload)` for each event of that name.
export function listen(event, handler) {
  const id = shell.transformCallback((message) => handler(message.payload));
  return invoke("plugin:event|listen", { event, handler: id });
}

// The sentence of a failed call, unchanged.
export function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return String(error);
}

export const assetUrl = (path) => shell.convertFileSrc(path);
