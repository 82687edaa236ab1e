// @ts-check
// The page's elements, looked up by id, and a wait for the browser's next task.

/** The element with this id, which index.html holds. @param {string} id */
export const $ = (id) => /** @type {HTMLElement} */ (document.getElementById(id));

/** Resolves in a task of its own, after the browser has had the chance to paint and answer input. */
export const nextTask = () => new Promise((resolve) => setTimeout(resolve));
