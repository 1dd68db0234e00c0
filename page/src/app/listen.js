// Event listeners that come and go together, as effects add them.

// Adds each of `handlers` ({type: listener}) to `target`; the answer removes
// them all again (an effect's clean-up).
export function listen(target, handlers) {
  const pairs = Object.entries(handlers);
  for (const [type, listener] of pairs) target.addEventListener(type, listener);
  return () => {
    for (const [type, listener] of pairs) target.removeEventListener(type, listener);
  };
}
