// Only what the sources must keep: written text reaches the page as markup
// through Markdown.svelte alone, which renders it with render_markdown.
import svelte from "eslint-plugin-svelte";
import ts from "typescript-eslint";

export default [
  { ignores: ["dist/", "node_modules/"] },
  ...svelte.configs["flat/base"],
  {
    files: ["**/*.svelte"],
    languageOptions: { parserOptions: { parser: ts.parser } },
    rules: { "svelte/no-at-html-tags": "error" },
  },
  {
    files: ["src/Markdown.svelte"],
    rules: { "svelte/no-at-html-tags": "off" },
  },
];
