// The phone's screen, its fonts, and the geometry of each look, in CSS
// pixels of a 390-wide screen.

export const SCREEN_WIDTH = 390;
export const SCREEN_HEIGHT = 844;

// After the bundled Inter and the emoji font, the system's Noto fonts for the
// other scripts (fontconfig finds them; the setup installs them), so text of
// any script measures and draws with a real font rather than boxes.
const FAMILY = 'Inter, "Noto Color Emoji", "Noto Sans", "Noto Sans Arabic", "Noto Sans Hebrew", '
  + '"Noto Sans Devanagari", "Noto Sans Bengali", "Noto Sans Thai", "Noto Sans CJK SC", "Noto Sans CJK JP", '
  + '"Noto Sans CJK KR", sans-serif';
export const font = (weight, size) => `${weight} ${size}px ${FAMILY}`;

// Geometry per look. The iPhone looks share one set; RCS is the Android app.
const IOS = {
  status: 47, header: 78, inputBar: 52, home: 34, keyboard: 291,
  margin: 16, groupIndent: 46, avatar: 28,
  // A phone's longest bubbles span about three quarters of the screen.
  maxBubble: 292, padX: 12, padY: 7, textSize: 17, lineHeight: 22, radius: 18,
  runGap: 2, gap: 8, tails: true,
  contentTop: 10, contentBottom: 10,
};
const RCS = {
  ...IOS,
  status: 36, header: 64, inputBar: 60, home: 24, keyboard: 283,
  margin: 12, groupIndent: 52, avatar: 32,
  maxBubble: 292, padX: 14, padY: 9, textSize: 16, lineHeight: 21, radius: 20,
  runGap: 2, gap: 10, tails: false,
};
export function metricsFor(style) {
  return style === 'rcs' ? RCS : IOS;
}

export const TEXT_FONT = (m) => font(400, m.textSize);

// Whether the other side's messages show the sender's avatar: in a group,
// and always on Android.
export function showsAvatars(m, group) {
  return group || m === RCS;
}

// Where the other side's bubbles start: past the avatars' column where
// there is one.
export function otherSideLeft(m, group) {
  return showsAvatars(m, group) ? m.groupIndent : m.margin;
}
