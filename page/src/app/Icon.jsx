// Small line icons drawn as SVG, so they show on every system: symbol
// characters (✎ ⧉ 🗑) depend on fonts that many machines lack.

const PATHS = {
  rename: 'M4 20h4L19 9l-4-4L4 16v4zM13.5 6.5l4 4',
  duplicate: 'M8 8h11v11H8zM5 16V5h11',
  delete: 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6',
  close: 'M6 6l12 12M18 6L6 18',
  more: 'M6 9l6 6 6-6',
  less: 'M6 15l6-6 6 6',
  grip: 'M9 6h.01M15 6h.01M9 12h.01M15 12h.01M9 18h.01M15 18h.01',
};

export function Icon({ name }) {
  return (
    <svg class="svg-icon" viewBox="0 0 24 24" width="16" height="16" aria-hidden="true" focusable="false"
      fill="none" stroke="currentColor" stroke-width={name === 'grip' ? 3 : 1.8} stroke-linecap="round" stroke-linejoin="round">
      <path d={PATHS[name]} />
    </svg>
  );
}
