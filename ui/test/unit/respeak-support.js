// Doubles for the review and pick controllers: a scriptable invoke that
// records every call, a recorder whose clips the test ends, and a clock.

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// answers: command → value or (args) => value | promise; a thrown text is the error.
export function fakeInvoke(answers = {}) {
  const calls = [];
  const invoke = async (command, args) => {
    calls.push({ command, args });
    const answer = answers[command];
    return typeof answer === 'function' ? answer(args) : answer ?? null;
  };
  invoke.calls = calls;
  invoke.of = (command) => calls.filter((c) => c.command === command).map((c) => c.args);
  invoke.logs = () => invoke.of('tiloma_log').map((a) => a.event);
  invoke.events = () => invoke.of('tiloma_event');
  return invoke;
}

// Each recordClip() call makes a clip; `last.finish(bytes | null)` ends it,
// `last.stops` counts stop() calls.
export function fakeRecorder() {
  const clips = [];
  const recordClip = (options) => {
    const d = deferred();
    const clip = { options, stops: 0, done: d.promise, finish: d.resolve, fail: d.reject, stop: () => (clip.stops += 1) };
    clips.push(clip);
    return clip;
  };
  recordClip.clips = clips;
  Object.defineProperty(recordClip, 'last', { get: () => clips.at(-1) });
  return recordClip;
}

export function fakeClock(start = 1000) {
  let time = start;
  const now = () => time;
  now.advance = (ms) => (time += ms);
  return now;
}

// Lets every queued promise step run.
export const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
