// Compresses one strip of a screenshot off the main thread.
import { deflateStrip } from './png.js';

self.onmessage = ({ data }) => {
  const { id, rgba, width, rows, previous } = data;
  const piece = deflateStrip(new Uint8Array(rgba), width, rows, previous ? new Uint8Array(previous) : null);
  self.postMessage({ id, data: piece.data, adler: piece.adler, length: piece.length }, [piece.data.buffer]);
};
