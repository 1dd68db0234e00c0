// Colours of the three looks in light and dark, as the phones draw them.

import PALETTES from './palettes.json';

// palettes.json holds the colours as data: iOS light in full, and each other
// look as what it changes (iOS dark and RCS light over iOS light, RCS dark
// over RCS light).
const IOS_LIGHT = PALETTES.iosLight;
const IOS_DARK = { ...IOS_LIGHT, ...PALETTES.iosDark };
const RCS_LIGHT = { ...IOS_LIGHT, ...PALETTES.rcsLight };
const RCS_DARK = { ...RCS_LIGHT, ...PALETTES.rcsDark };

function build(style, dark) {
  if (style === 'rcs') return { ...(dark ? RCS_DARK : RCS_LIGHT), tapbackMine: dark ? '#004A77' : '#D3E3FD' };
  const base = dark ? IOS_DARK : IOS_LIGHT;
  const outgoing = style === 'sms' ? (dark ? '#30D158' : '#34C759') : (dark ? '#0A84FF' : '#0B84FE');
  return { ...base, outgoing, outgoingText: '#FFFFFF', tapbackMine: outgoing };
}

const built = new Map();
export function colorsFor(look) {
  const key = `${look?.style ?? 'imessage'}/${look?.theme === 'dark' ? 'dark' : 'light'}`;
  if (!built.has(key)) built.set(key, build(look?.style ?? 'imessage', look?.theme === 'dark'));
  return built.get(key);
}
