// The hold-to-confirm timer on its own, with a hand-driven clock: a full hold completes once,
// an early release cancels and says so, and nothing fires after a reset or a second start.
import assert from 'node:assert/strict';
import { test } from 'node:test';

// The module binds the page's buttons when loaded; give it an empty page.
globalThis.document = { querySelectorAll: () => [], addEventListener() {} };
const { createHoldTimer, HOLD_DURATION } = await import('../../web/public/assets/hold.js');

function fakeClock() {
  let now = 0;
  let next = 1;
  const due = new Map();
  return {
    schedule: (fn, ms) => { due.set(next, { fn, at: now + ms }); return next++; },
    cancel: (id) => { due.delete(id); },
    advance(ms) {
      now += ms;
      for (const [id, t] of [...due]) {
        if (t.at <= now) { due.delete(id); t.fn(); }
      }
    },
    pending: () => due.size,
  };
}

function timerWith(clock) {
  const seen = [];
  const timer = createHoldTimer({
    onDone: () => seen.push('done'),
    onEarly: () => seen.push('early'),
    schedule: clock.schedule,
    cancel: clock.cancel,
  });
  return { timer, seen };
}

test('the hold completes only after the whole duration, once', () => {
  const clock = fakeClock();
  const { timer, seen } = timerWith(clock);
  assert.equal(HOLD_DURATION, 800);
  assert.equal(timer.start(), true);
  assert.equal(timer.start(), false, 'a second press while holding is ignored');
  clock.advance(HOLD_DURATION - 1);
  assert.deepEqual(seen, []);
  assert.equal(timer.state, 'holding');
  clock.advance(1);
  assert.deepEqual(seen, ['done']);
  assert.equal(timer.state, 'done');
  timer.release();
  assert.deepEqual(seen, ['done'], 'letting go after completion is not an early release');
  assert.equal(timer.start(), false, 'a finished hold does not start again until reset');
  timer.reset();
  assert.equal(timer.state, 'idle');
  assert.equal(timer.start(), true);
});

test('releasing early or resetting cancels the pending completion', () => {
  for (const [how, expected] of [['release', ['early']], ['reset', []]]) {
    const clock = fakeClock();
    const { timer, seen } = timerWith(clock);
    timer.start();
    clock.advance(HOLD_DURATION / 2);
    timer[how]();
    assert.equal(clock.pending(), 0, `${how} leaves no timer behind`);
    clock.advance(HOLD_DURATION * 2);
    assert.deepEqual(seen, expected, how);
    assert.equal(timer.state, 'idle', how);
  }
});

test('a release without a press does nothing', () => {
  const clock = fakeClock();
  const { timer, seen } = timerWith(clock);
  timer.release();
  assert.deepEqual(seen, []);
  assert.equal(timer.state, 'idle');
});
