// Colours of the three looks in light and dark, as the phones draw them.

const IOS_LIGHT = {
  background: '#FFFFFF', text: '#000000', label: '#8E8E93', edited: '#0A7AFF',
  incoming: '#E9E9EB', incomingText: '#000000',
  header: '#F6F6F6', hairline: 'rgba(60,60,67,0.29)', accent: '#007AFF',
  field: '#FFFFFF', fieldBorder: '#C6C6C8', placeholder: '#C4C4C7', plus: '#E9E9EB', plusGlyph: '#8E8E93',
  keyboard: '#D1D3D9', key: '#FFFFFF', keySpecial: '#ABB0BC', keyText: '#000000', keyShadow: 'rgba(0,0,0,0.3)',
  homeBar: '#000000', statusText: '#000000', tapbackMine: null, tapbackOther: '#E9E9EB', tapbackGlyph: '#8E8E93',
  linkFooter: '#E9E9EB', quoteBorder: 'rgba(60,60,67,0.25)', thread: 'rgba(60,60,67,0.3)', typingDot: '#8E8E93',
  link: '#007AFF',
};
const IOS_DARK = {
  ...IOS_LIGHT,
  background: '#000000', text: '#FFFFFF', label: '#8D8D93', edited: '#0A84FF',
  incoming: '#262628', incomingText: '#FFFFFF',
  header: '#161618', hairline: 'rgba(84,84,88,0.6)', accent: '#0A84FF',
  field: '#000000', fieldBorder: '#3A3A3C', placeholder: '#5B5B5F', plus: '#262628', plusGlyph: '#98989F',
  keyboard: '#2B2B2D', key: '#6B6B6E', keySpecial: '#464648', keyText: '#FFFFFF', keyShadow: 'rgba(0,0,0,0.6)',
  homeBar: '#FFFFFF', statusText: '#FFFFFF', tapbackOther: '#262628', tapbackGlyph: '#98989F',
  link: '#0A84FF', linkFooter: '#262628', quoteBorder: 'rgba(235,235,245,0.25)', thread: 'rgba(235,235,245,0.3)', typingDot: '#98989F',
};

const RCS_LIGHT = {
  ...IOS_LIGHT,
  background: '#FFFFFF', text: '#1F1F1F', label: '#5F6368', edited: '#0B57D0',
  incoming: '#E9EEF6', incomingText: '#1F1F1F', outgoing: '#D3E3FD', outgoingText: '#041E49',
  header: '#FFFFFF', hairline: 'rgba(0,0,0,0)', accent: '#0B57D0',
  field: '#E9EEF6', fieldBorder: null, placeholder: '#5F6368', plus: null, plusGlyph: '#444746',
  keyboard: '#E8EAED', key: '#FFFFFF', keySpecial: '#C7CBD1', keyText: '#1F1F1F', keyShadow: 'rgba(0,0,0,0.15)',
  homeBar: '#1F1F1F', statusText: '#1F1F1F', tapbackOther: '#E9EEF6', tapbackGlyph: '#444746',
  link: '#0B57D0', linkFooter: '#E9EEF6', quoteBorder: 'rgba(0,0,0,0.2)', thread: 'rgba(0,0,0,0.25)', typingDot: '#5F6368',
};
const RCS_DARK = {
  ...RCS_LIGHT,
  background: '#131314', text: '#E3E3E3', label: '#9AA0A6', edited: '#A8C7FA',
  incoming: '#282A2C', incomingText: '#E3E3E3', outgoing: '#004A77', outgoingText: '#C2E7FF',
  header: '#131314', accent: '#A8C7FA', link: '#A8C7FA',
  field: '#282A2C', placeholder: '#9AA0A6', plusGlyph: '#C4C7C5',
  keyboard: '#1F1F1F', key: '#3C3C3C', keySpecial: '#2E2E2E', keyText: '#E3E3E3', keyShadow: 'rgba(0,0,0,0.5)',
  homeBar: '#E3E3E3', statusText: '#E3E3E3', tapbackOther: '#282A2C', tapbackGlyph: '#C4C7C5',
  linkFooter: '#282A2C', quoteBorder: 'rgba(255,255,255,0.2)', thread: 'rgba(255,255,255,0.25)', typingDot: '#9AA0A6',
};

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
