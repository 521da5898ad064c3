// Changes of the scene list, each answering a new list (the old one is left
// as it was).

const ownPrompt = (scene) => (typeof scene?.customPrompt === 'string' && scene.customPrompt.trim() !== '' ? scene.customPrompt : '');

// A record from the scene form (id, name, shortcut, model, enabled,
// promptType, and customPrompt when the form kept it) applied to the list.
// An edited scene takes only what the form edits: the shortcut, the prompt
// type and the custom prompt, which is gone unless the record carries it
// (its name follows a changed prompt); its autoType, enabled flag and model
// stay.
export function applySceneForm(scenes, record) {
  const at = scenes.findIndex((scene) => scene.id === record.id);
  if (at < 0) return [...scenes, record];
  const old = scenes[at];
  const promptChanged = (old.promptType ?? '') !== (record.promptType ?? '') || ownPrompt(old) !== ownPrompt(record);
  const edited = { ...old, shortcut: record.shortcut, promptType: record.promptType };
  if (ownPrompt(record) !== '') edited.customPrompt = record.customPrompt;
  else delete edited.customPrompt;
  if (promptChanged || typeof old.name !== 'string' || old.name === '') edited.name = record.name;
  return scenes.map((scene, index) => (index === at ? edited : scene));
}

export function moveSceneUp(scenes, index) {
  if (index < 1 || index >= scenes.length) return scenes;
  const next = [...scenes];
  [next[index - 1], next[index]] = [next[index], next[index - 1]];
  return next;
}

export function removeScene(scenes, id) {
  return scenes.filter((scene) => scene.id !== id);
}

export function setSceneShortcut(scenes, id, shortcut) {
  return scenes.map((scene) => (scene.id === id ? { ...scene, shortcut } : scene));
}
