// Operations on a Conversation (see schema.js). Every operation is pure: it
// takes a conversation and returns a new one, sharing whatever did not change,
// so the undo history can keep whole snapshots cheaply and the renderer can
// cache its layout per unchanged message object.

import { defaultLook, REACTION_KINDS, STATUSES, STYLES, THEMES } from './schema.js';

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';

export function newId(prefix, length = 22) {
  const bytes = new Uint8Array(length);
  globalThis.crypto.getRandomValues(bytes);
  let out = prefix + '_';
  for (const b of bytes) out += ALPHABET[b & 63];
  return out;
}

// Avatar discs for people without a picture; picked in turn.
export const PALETTE = ['#8e8e93', '#ff9f0a', '#30b0c7', '#bf5af2', '#ff375f', '#34c759', '#5e5ce6', '#ac8e68'];

export function newParticipant({ name, me = false, color, handle, avatar } = {}, index = 0) {
  const p = { id: newId('p', 12), name: name ?? (me ? 'Me' : 'Contact'), color: color ?? (me ? '#0a84ff' : PALETTE[index % PALETTE.length]), me };
  if (handle) p.handle = handle;
  if (avatar) p.avatar = avatar;
  return p;
}

export function newConversation({ title = 'New Conversation', now = Date.now(), them = 'Alex' } = {}) {
  return {
    id: newId('c'),
    title,
    createdAt: now,
    updatedAt: now,
    participants: [newParticipant({ me: true }), newParticipant({ name: them }, 0)],
    messages: [],
    look: defaultLook(),
  };
}

export function me(conversation) {
  return conversation.participants.find((p) => p.me) ?? conversation.participants[0];
}

// The other side's participant that should speak next: the last one who did,
// else the first one who is not me.
export function them(conversation) {
  for (let i = conversation.messages.length - 1; i >= 0; i--) {
    const p = participant(conversation, conversation.messages[i].from);
    if (p && !p.me) return p;
  }
  return conversation.participants.find((p) => !p.me);
}

export function participant(conversation, id) {
  return conversation.participants.find((p) => p.id === id);
}

export function sideOf(conversation, message) {
  return participant(conversation, message.from)?.me ? 'me' : 'them';
}

function touched(conversation, changes, now = Date.now()) {
  return { ...conversation, ...changes, updatedAt: Math.max(now, conversation.updatedAt) };
}

function indexOf(conversation, messageId) {
  const i = conversation.messages.findIndex((m) => m.id === messageId);
  if (i < 0) throw new Error(`No message \u201c${messageId}\u201d in this conversation.`);
  return i;
}

export function rename(conversation, title) {
  return touched(conversation, { title: String(title) });
}

// A copy to change freely: it no longer follows the chat it was imported from.
export function duplicate(conversation, now = Date.now()) {
  const copy = structuredClone(conversation);
  delete copy.source;
  for (const m of copy.messages) delete m.guid;
  return { ...copy, id: newId('c'), title: `${conversation.title} copy`, createdAt: now, updatedAt: now };
}

// A message of the participant `from` (an id) or of a side ("me"/"them").
export function makeMessage(conversation, { from, side, text = '', at } = {}) {
  const who = from ? participant(conversation, from) : side === 'me' ? me(conversation) : them(conversation);
  if (!who) throw new Error('That conversation has nobody on that side.');
  const message = { id: newId('m', 12), from: who.id, text: String(text) };
  if (typeof at === 'number' && Number.isFinite(at)) message.at = at;
  return message;
}

export function insertMessage(conversation, message, index = conversation.messages.length) {
  const messages = conversation.messages.slice();
  messages.splice(Math.max(0, Math.min(index, messages.length)), 0, message);
  return touched(conversation, { messages });
}

// Changes to one message. Keys with the value undefined are removed, so
// optional fields stay absent rather than null.
export function updateMessage(conversation, messageId, changes) {
  const i = indexOf(conversation, messageId);
  const next = { ...conversation.messages[i] };
  for (const [key, value] of Object.entries(changes)) {
    if (key === 'id') continue;
    if (value === undefined) delete next[key];
    else next[key] = value;
  }
  if (next.status !== 'read') delete next.readAt;
  const messages = conversation.messages.slice();
  messages[i] = next;
  return touched(conversation, { messages });
}

export function removeMessage(conversation, messageId) {
  const i = indexOf(conversation, messageId);
  const messages = conversation.messages.slice();
  messages.splice(i, 1);
  // Thread replies to a removed message lose their link rather than dangle.
  for (let j = 0; j < messages.length; j++) {
    if (messages[j].replyTo === messageId) {
      const { replyTo, ...rest } = messages[j];
      messages[j] = rest;
    }
  }
  return touched(conversation, { messages });
}

// Moves a message to `to`, the index it has afterwards.
export function moveMessage(conversation, messageId, to) {
  const from = indexOf(conversation, messageId);
  const target = Math.max(0, Math.min(to, conversation.messages.length - 1));
  if (from === target) return conversation;
  const messages = conversation.messages.slice();
  const [m] = messages.splice(from, 1);
  messages.splice(target, 0, m);
  return touched(conversation, { messages });
}

// The nearest dated messages before and after the message at `index`.
function datedNeighbours(messages, index) {
  let before;
  let after;
  for (let i = index - 1; i >= 0 && before === undefined; i--) if (typeof messages[i].at === 'number') before = messages[i].at;
  for (let i = index + 1; i < messages.length && after === undefined; i++) if (typeof messages[i].at === 'number') after = messages[i].at;
  return { before, after };
}

// Whether the message's time runs backwards against its dated neighbours
// (as after moving it); false for a message without a time.
export function timesOutOfOrder(conversation, messageId) {
  const index = indexOf(conversation, messageId);
  const at = conversation.messages[index]?.at;
  if (typeof at !== 'number') return false;
  const { before, after } = datedNeighbours(conversation.messages, index);
  return (before !== undefined && at < before) || (after !== undefined && at > after);
}

// Gives the message a time between its dated neighbours: halfway between
// them, or a minute after the one before (before the one after) at an end,
// never past the one after.
export function keepTimesInOrder(conversation, messageId) {
  const index = indexOf(conversation, messageId);
  const message = conversation.messages[index];
  if (!timesOutOfOrder(conversation, messageId)) return conversation;
  const { before, after } = datedNeighbours(conversation.messages, index);
  const MINUTE = 60000;
  let at;
  if (before !== undefined && after !== undefined) at = before + Math.floor((after - before) / 2);
  else if (before !== undefined) at = before + MINUTE;
  else at = after - MINUTE;
  return updateMessage(conversation, message.id, { at });
}

// One tapback per participant: setting the same kind again takes it back,
// another kind replaces it.
export function toggleReaction(conversation, messageId, { from, kind, emoji }) {
  if (!REACTION_KINDS.includes(kind)) throw new Error(`Unknown tapback \u201c${kind}\u201d.`);
  const message = conversation.messages[indexOf(conversation, messageId)];
  const current = message.reactions ?? [];
  const mine = current.find((r) => r.from === from);
  const same = mine && mine.kind === kind && (kind !== 'emoji' || mine.emoji === emoji);
  const rest = current.filter((r) => r.from !== from);
  if (!same) {
    const reaction = { from, kind };
    if (kind === 'emoji') reaction.emoji = String(emoji ?? '');
    rest.push(reaction);
  }
  return updateMessage(conversation, messageId, { reactions: rest.length ? rest : undefined });
}

export function updateParticipant(conversation, participantId, changes) {
  const i = conversation.participants.findIndex((p) => p.id === participantId);
  if (i < 0) throw new Error('No such participant.');
  const participants = conversation.participants.slice();
  const next = { ...participants[i] };
  for (const [key, value] of Object.entries(changes)) {
    if (key === 'id' || key === 'me') continue;
    if (value === undefined) delete next[key];
    else next[key] = value;
  }
  participants[i] = next;
  return touched(conversation, { participants });
}

// Makes `participantId` the person's own side; exactly one participant is.
export function setMe(conversation, participantId) {
  if (!participant(conversation, participantId)) throw new Error('No such participant.');
  const participants = conversation.participants.map((p) =>
    p.me === (p.id === participantId) ? p : { ...p, me: p.id === participantId });
  return touched(conversation, { participants });
}

export function addParticipant(conversation, fields = {}) {
  const p = newParticipant(fields, conversation.participants.length - 1);
  return touched(conversation, { participants: [...conversation.participants, p] });
}

// A participant with messages cannot go (their messages would lose their
// side); the last one on the other side neither.
export function removeParticipant(conversation, participantId) {
  const p = participant(conversation, participantId);
  if (!p) throw new Error('No such participant.');
  if (p.me) throw new Error('The own side stays.');
  if (conversation.messages.some((m) => m.from === participantId)) {
    throw new Error('Move or delete their messages first.');
  }
  if (conversation.participants.filter((q) => !q.me).length <= 1) {
    throw new Error('A conversation needs someone on the other side.');
  }
  const participants = conversation.participants.filter((q) => q.id !== participantId);
  let look = conversation.look;
  if (look.headerAvatar === participantId) {
    look = { ...look };
    delete look.headerAvatar;
  }
  return touched(conversation, { participants, look });
}

export function updateLook(conversation, changes) {
  const look = { ...conversation.look };
  for (const [key, value] of Object.entries(changes)) {
    if (key === 'style' && !STYLES.includes(value)) throw new Error(`Unknown look \u201c${value}\u201d.`);
    if (key === 'theme' && !THEMES.includes(value)) throw new Error(`Unknown theme \u201c${value}\u201d.`);
    // The header falls back to the other person's name, or the title, when unset.
    if ((key === 'header' || key === 'headerAvatar' || key === 'language') && (value === undefined || value === '')) delete look[key];
    else if (key === 'battery') look.battery = Math.max(0, Math.min(100, Math.round(Number(value) || 0)));
    else look[key] = value;
  }
  return touched(conversation, { look });
}

export function setStatus(conversation, messageId, status, readAt) {
  if (status !== undefined && !STATUSES.includes(status)) throw new Error(`Unknown delivery state \u201c${status}\u201d.`);
  return updateMessage(conversation, messageId, { status, readAt: status === 'read' ? readAt : undefined });
}

// The list's row of a conversation; `chatId` only for imported ones.
export function summary(conversation) {
  const row = {
    id: conversation.id, title: conversation.title,
    count: conversation.messages.length, updatedAt: conversation.updatedAt,
  };
  if (conversation.source?.kind === 'messages') row.chatId = conversation.source.chatId;
  return row;
}

// Case-insensitive search over titles and message texts; a list of
// conversations that match, in the given order.
export function matches(conversation, query) {
  const q = query.trim().toLocaleLowerCase();
  if (!q) return true;
  if (conversation.title.toLocaleLowerCase().includes(q)) return true;
  if (conversation.participants.some((p) => p.name.toLocaleLowerCase().includes(q))) return true;
  return conversation.messages.some((m) => m.text.toLocaleLowerCase().includes(q));
}
