// Resolves once the next frame has been painted: in the callback of the frame
// after it. Where nothing paints (no animation frames), after the tasks
// already queued.
export function after_paint(): Promise<void> {
  if (typeof requestAnimationFrame === "undefined") return new Promise((done) => setTimeout(done, 0));
  return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
}
