// SPDX-License-Identifier: MIT
// A header of one command, for another to reach across to.
