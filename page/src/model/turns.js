// What the reply model is given to write the next message of one side: the
// instructions and the turns, oldest first. The model speaks for `side`;
// the other side's messages are the "user" turns it answers, and the last
// turn must be one of them. Messages of the model's own side after the last
// "user" turn cannot be turns, so the instructions quote them instead and the
// model carries on from there.

import { participant, them as otherParticipant, me as ownParticipant } from './ops.js';

const MAX_TURNS = 40;

function textOf(message) {
  if (message.unsent) return '';
  const parts = [];
  if (message.text.trim()) parts.push(message.text.trim());
  if (message.images?.length) parts.push(message.images.length === 1 ? '[a photo]' : `[${message.images.length} photos]`);
  if (message.link && !message.text.includes(message.link.url)) parts.push(message.link.url);
  return parts.join(' ');
}

export function generationRequest(conversation, side) {
  if (side !== 'me' && side !== 'them') throw new Error('The side is \u201cme\u201d or \u201cthem\u201d.');
  const speaker = side === 'me' ? ownParticipant(conversation) : otherParticipant(conversation);
  if (!speaker) throw new Error('That conversation has nobody on that side.');
  const turns = [];
  for (const message of conversation.messages) {
    const text = textOf(message);
    if (!text) continue;
    const author = participant(conversation, message.from);
    const own = side === 'me' ? author?.me === true : author?.me !== true;
    turns.push({ role: own ? 'assistant' : 'user', text });
  }
  const trailing = [];
  while (turns.length && turns[turns.length - 1].role !== 'user') trailing.unshift(turns.pop().text);
  if (!turns.length) throw new Error('There is nothing to answer yet: add a message from the other side first.');
  const kept = turns.slice(-MAX_TURNS);
  let instructions = `You are ${speaker.name || 'one of the people'} in a text-message conversation. ` +
    'Write your next text message only: one short message in the tone and language of the conversation, ' +
    'with no name, quotes or explanation.';
  if (trailing.length) {
    instructions += ` Since their last message you already sent: ${trailing.map((t) => `\u201c${t}\u201d`).join(', ')}. ` +
      'Write what you send after that.';
  }
  return { instructions, turns: kept, speaker };
}
