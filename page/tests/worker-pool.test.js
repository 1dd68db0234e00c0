import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { EXPORT_WORKERS_IDLE_MS, IdleWorkerPool } from '../src/render/workerPool.js';

let made;
const makeTwo = () => {
  const workers = [0, 1].map(() => ({ ended: false, terminate() { this.ended = true; } }));
  made.push(workers);
  return workers;
};

beforeEach(() => { made = []; vi.useFakeTimers(); });
afterEach(() => { vi.useRealTimers(); });

test('the workers end after they have been idle, and are made again on the next use', () => {
  const pool = new IdleWorkerPool(makeTwo);
  const first = pool.take();
  pool.release();
  vi.advanceTimersByTime(EXPORT_WORKERS_IDLE_MS - 1);
  expect(first.some((w) => w.ended)).toBe(false);
  // A use before the time is up keeps them, and starts the wait again.
  expect(pool.take()).toBe(first);
  pool.release();
  vi.advanceTimersByTime(EXPORT_WORKERS_IDLE_MS - 1);
  expect(first.some((w) => w.ended)).toBe(false);
  vi.advanceTimersByTime(1);
  expect(first.every((w) => w.ended)).toBe(true);

  const second = pool.take();
  expect(made).toHaveLength(2);
  expect(second).not.toBe(first);
  expect(second.some((w) => w.ended)).toBe(false);
});

test('workers in use are not ended however long the export takes', () => {
  const pool = new IdleWorkerPool(makeTwo);
  const workers = pool.take();
  pool.take();  // a second export at the same time
  pool.release();
  vi.advanceTimersByTime(3 * EXPORT_WORKERS_IDLE_MS);
  expect(workers.some((w) => w.ended)).toBe(false);
  pool.release();
  vi.advanceTimersByTime(EXPORT_WORKERS_IDLE_MS);
  expect(workers.every((w) => w.ended)).toBe(true);
});

test('workers that failed, or could not be made, are not made again', () => {
  const pool = new IdleWorkerPool(makeTwo);
  const workers = pool.take();
  pool.release();
  pool.disable();
  expect(workers.every((w) => w.ended)).toBe(true);
  expect(pool.take()).toEqual([]);
  pool.release();
  vi.advanceTimersByTime(EXPORT_WORKERS_IDLE_MS);
  expect(pool.take()).toEqual([]);
  expect(made).toHaveLength(1);

  const none = new IdleWorkerPool(() => { throw new Error('no workers here'); });
  expect(none.take()).toEqual([]);
});
