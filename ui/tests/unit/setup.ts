// The machine running the tests is shared with parallel builds: waiting for
// the screen is allowed longer than testing-library's one second.
import { configure } from "@testing-library/svelte";

configure({ asyncUtilTimeout: 15_000 });

// Local times (the backup's stop time) are compared as exact texts.
process.env.TZ = "UTC";
