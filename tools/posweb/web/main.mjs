// SPDX-License-Identifier: MIT
// The page's one script: starts the readout on this document (page.mjs).
import { startPage } from "./page.mjs";

startPage();
