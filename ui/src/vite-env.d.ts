/// <reference types="svelte" />
/// <reference types="vite/client" />

// The built-in default relay address, set at build time.
declare const __NOLVANE_DEFAULT_RELAY__: string;
