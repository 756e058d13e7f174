// The dashboard's script (placeholder until the dashboard lands).
"use strict";
