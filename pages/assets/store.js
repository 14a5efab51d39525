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

// The instance the player works on: set by choosing one on any page, by
// launching one or by installing one, and the one every page that works on
// an instance opens on. It is a choice, so the reload events keep it; the
// web view's own storage of these pages keeps it through a reload and a
// restart. Without a kept choice it is the instance played last.
const INSTANCE_KEY = "kestrove.instance";

function keptInstance() {
  try {
    return window.localStorage.getItem(INSTANCE_KEY);
  } catch {
    return null;
  }
}

export function chooseInstance(id) {
  store.choices.set("instance", id ?? null);
  try {
    if (id) window.localStorage.setItem(INSTANCE_KEY, id);
    else window.localStorage.removeItem(INSTANCE_KEY);
  } catch {
    // Without the web view's storage the choice lasts as long as the pages.
  }
}

const lastPlayed = (list) =>
  (list ?? []).reduce((best, i) => (Number(i.last_played) > Number(best?.last_played ?? 0) ? i : best), null);

// The chosen instance's id when `list` holds it, else the one played last,
// else the first listed. A list that lacks it leaves the choice as it is:
// the instance may be listed again (a list read before the state was).
export function instanceIn(list) {
  const id = store.choices.has("instance") ? store.choices.get("instance") : keptInstance();
  if ((list ?? []).some((i) => i.id === id)) return id;
  return lastPlayed(list)?.id ?? list?.[0]?.id ?? null;
}
