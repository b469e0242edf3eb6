import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { alignedInterval } from '../src/lib/ticks.js';

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
});
afterEach(() => {
  vi.clearAllTimers();
  vi.useRealTimers();
});

// The clock times (ms past 12:00:00) of the calls made while `ms` pass.
function callTimesOver(startAt, periodMs, gridMs, ms) {
  const base = Date.parse('2026-12-21T12:00:00Z');
  vi.setSystemTime(base + startAt);
  const times = [];
  alignedInterval(() => times.push(Date.now() - base), periodMs, gridMs);
  vi.advanceTimersByTime(ms);
  return times;
}

describe('alignedInterval', () => {
  it.each([
    ['on the grid already: a whole period', 0, 1000, undefined, 3000, [1000, 2000, 3000]],
    ['off the grid: the next whole second', 300, 1000, undefined, 2700, [1000, 2000, 3000]],
    ['just before a whole second', 999, 1000, undefined, 2001, [1000, 2000, 3000]],
    ['a minute on a grid of seconds', 300, 60000, 1000, 119700, [60000, 120000]],
  ])('%s', (_, startAt, period, grid, over, expected) => {
    expect(callTimesOver(startAt, period, grid, over)).toEqual(expected);
  });

  it('stopping ends it before its first call and after', () => {
    const calls = [];
    const stopEarly = alignedInterval(() => calls.push('early'), 1000);
    stopEarly();
    const stopLate = alignedInterval(() => calls.push('late'), 1000);
    vi.advanceTimersByTime(2000);
    stopLate();
    vi.advanceTimersByTime(5000);
    expect(calls).toEqual(['late', 'late']);
  });
});
