// @vitest-environment node
// render_markdown over 10,000 typical messages (one iteration renders them all,
// so messages per second = iterations per second × 10,000). Run with
// `npm run bench`; never part of the tests.
import { bench, describe } from "vitest";

import { type MentionTable, render_markdown } from "../src/markdown";

const kMessages = 10_000;

const kShapes: ((i: number) => { text: string; mentions?: MentionTable })[] = [
  (i) => ({ text: `Good morning! Are we still on for ${i % 12} o'clock?` }),
  (i) => ({ text: `I pushed the fix, see https://example.org/review/${i} and tell me what you think.` }),
  (i) => ({
    text: `[@Ann](mention:0) can you look at this? It is about **step ${i}**.`,
    mentions: new Map([[0, { name: "Ann Lee", nickname: "ann.204", me: i % 2 === 0 }]]),
  }),
  () => ({ text: "Three things:\n\n- the seeds\n- the soil\n- the *watering* plan\n\nThat's it." }),
  (i) => ({ text: `Run \`make test\` first, then:\n\n\`\`\`\nnpm run build -- --mode ${i}\n\`\`\`` }),
  () => ({ text: "ok" }),
  (i) => ({ text: `> quoting you: it works\n\nYes, on my machine too (${i}). Mail me at bo@example.org.` }),
  () => ({ text: "Here is the picture ![the garden](https://example.org/g.png) from yesterday." }),
];

const kTexts = Array.from({ length: kMessages }, (_, i) => kShapes[i % kShapes.length](i));

describe("render_markdown", () => {
  bench(`${kMessages} typical messages`, () => {
    for (const m of kTexts) render_markdown(m.text, m.mentions);
  });
});
