// What the pages keep between renders. `cache` holds answers read once for
// the session (the version list, job reports that came early); the frame
// clears it when the core says its state changed, so no page shows a stale
// copy. `choices` is what the player picked on a page (the instance, the
// content kind): a refresh keeps it, and a page drops a choice that names
// something no longer listed.
export const store = {
  cache: new Map(),
  choices: new Map(),
  clear() {
    this.cache.clear();
  },
};

// The cached value of `key`, read by `load` the first time; a failed read
// is not kept, so the next call tries again.
export async function cached(key, load) {
  if (store.cache.has(key)) return store.cache.get(key);
  const value = await load();
  store.cache.set(key, value);
  return value;
}

// A map kept among the choices under `key`, made on first use.
export function keptMap(key) {
  if (!store.choices.has(key)) store.choices.set(key, new Map());
  return store.choices.get(key);
}

export const choice = (key, fallback = null) => (store.choices.has(key) ? store.choices.get(key) : fallback);
export const choose = (key, value) => store.choices.set(key, value);
