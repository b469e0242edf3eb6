// Repeating work lined up on the clock. A page's periodic work wakes the whole web process
// (and its allocator's clean-up thread after it); when every page starts its periods on the
// same whole seconds of the clock, the process wakes once for all of them.

// Calls `callback` every `periodMs`, the first time one period from now moved back onto the
// clock's grid of `gridMs` (a whole multiple of it), so in (period - grid, period]. Answers a
// function that stops it.
export function alignedInterval(callback, periodMs, gridMs = periodMs) {
  let interval;
  const start = setTimeout(() => {
    interval = setInterval(callback, periodMs);
    callback();
  }, periodMs - (Date.now() % gridMs));
  return () => {
    clearTimeout(start);
    clearInterval(interval);
  };
}
