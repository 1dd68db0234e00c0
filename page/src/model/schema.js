// The conversation model: plain JSON-able objects, stored as they are in
// IndexedDB and handed to the renderer. Everything the preview, the exports
// and the editor share is here; anything derived (date separators, grouping,
// bubble tails, layout) is computed by the renderer and never stored.
//
// Conversation {
//   id: string                      // random, stable ("c_" + 22 url-safe chars)
//   title: string                   // the list's name; the header's name when
//                                   // look.header is not set
//   createdAt: number               // ms since 1970 UTC
//   updatedAt: number               // ms since 1970 UTC, every edit
//   participants: Participant[]     // exactly one has me: true
//   messages: Message[]             // display order (drag to reorder changes it)
//   look: Look
//   video?: { speed?: number (0.5…3), sound?: boolean, framing?: 'portrait' | 'square' | 'landscape',
//             musicVolume?: number (0…1) }   // the music file itself is not stored
//   source?: {                      // set when imported from Messages
//     kind: 'messages', chatId: string, rev?: string,
//     newestAt?: number,            // `at` of the newest imported message (ms)
//     service?: string              // the chat's service, e.g. "iMessage", "SMS", "RCS"
//     cut?: true                    // the chat's name or a handle was shortened on import
//   }
// }
//
// Participant {
//   id: string                      // "p_…"
//   name: string                    // shown above their bubbles in groups, in the header
//   color: string                   // CSS colour for the avatar disc without a picture
//   avatar?: string                 // data: URI (image/png or image/jpeg)
//   me: boolean                     // the person's own side (right, blue/green)
//   handle?: string                 // the Messages handle it was imported from
// }
//
// Message {
//   id: string                      // "m_…"
//   from: string                    // Participant.id
//   text: string                    // may be empty when the message has images
//   at?: number                     // ms since 1970 UTC; absent: no time known
//   status?: 'sent' | 'delivered' | 'read' | 'failed'   // shown under the last own
//                                   // message; 'failed' under the message itself
//   readAt?: number                 // with status 'read'
//   importNote?: string             // what the import could not bring (a picture's file)
//   hold?: number                   // seconds the video holds it; absent: the timing rule
//   reactions?: Reaction[]
//   replyTo?: string                // Message.id this one answers in a thread
//   edited?: boolean
//   unsent?: boolean                // drawn as "… unsent a message"
//   link?: LinkPreview
//   images?: Image[]
//   guid?: string                   // the Messages guid it was imported from;
//                                   // "sync" matches later pages on it
//   cut?: true                      // shortened on import (its text, sender or
//                                   // tapbacks were longer than an import keeps)
// }
//
// Reaction {
//   from: string                    // Participant.id
//   kind: 'love' | 'like' | 'dislike' | 'laugh' | 'emphasize' | 'question' | 'emoji'
//   emoji?: string                  // with kind 'emoji'
// }
//
// LinkPreview { url: string, title?: string, summary?: string, site?: string,
//               image?: string /* data: URI */, icon?: string /* data: URI */ }
//
// Image { src: string /* data: URI */, width: number, height: number, name?: string,
//         attachment?: number /* a placeholder for the message's attachment at that position */ }
//
// Look {
//   style: 'imessage' | 'sms' | 'rcs'   // blue bubbles, green bubbles, RCS look
//   theme: 'light' | 'dark'
//   statusTime: string              // status bar clock text, e.g. "9:41"
//   carrier: string                 // status bar carrier text; may be empty
//   battery: number                 // 0…100
//   header?: string                 // name in the header; default: the title
//   headerAvatar?: string           // Participant.id whose picture the header shows
//   language?: string               // BCP 47 tag: the phone's dates, clock and labels; default: the app's
//   keyboard: boolean               // draw the keyboard at the bottom
//   typing: boolean                 // draw the other side's typing indicator last
// }

export const REACTION_KINDS = ['love', 'like', 'dislike', 'laugh', 'emphasize', 'question', 'emoji'];
export const STYLES = ['imessage', 'sms', 'rcs'];
export const THEMES = ['light', 'dark'];
export const STATUSES = ['sent', 'delivered', 'read', 'failed'];

export function defaultLook() {
  return {
    style: 'imessage', theme: 'light', statusTime: '9:41', carrier: '', battery: 80,
    keyboard: false, typing: false,
  };
}
