import "./app.css";

import { mount } from "svelte";

import RootApp from "./RootApp.svelte";

const target = document.getElementById("app");
if (!target) throw new Error("#app is missing from index.html");
mount(RootApp, { target });
