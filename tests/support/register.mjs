// Loaded with `node --import ./tests/support/register.mjs --test ...`.
// Makes the front-end modules importable from Node as the host page's import map
// resolves them, and gives them the few browser globals they read.
import { register } from "node:module";
import "./globals.mjs";

register("./resolve_hooks.mjs", import.meta.url);
