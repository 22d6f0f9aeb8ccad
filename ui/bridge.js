// The pages' way into the program: invoke(name, args) for commands, listen(name, callback) for
// events, service(name, args) for the shell's services. The top frame of our own pages gets
// `window.__qo` from the program; any other frame has no bridge.
function bridge() {
  const b = window.__qo;
  if (!b) throw new Error("bridge not available");
  return b;
}

// `signal` (an AbortSignal) cancels the command when it aborts: a command waiting on a server stops
// and answers at once.
export function invoke(name, args = {}, { signal } = {}) {
  return bridge().invoke(name, args, { signal });
}

export function listen(name, callback) {
  return bridge().listen(name, callback);
}

export function service(name, args = {}) {
  return bridge().service(name, args);
}
