// Every table of the core's sentences, by group; the pages merge them in this
// order and the census test checks that no file of the folder is left out.
import foundation from "./foundation.js";
import services from "./services.js";
import worlds from "./worlds.js";

export default { foundation, services, worlds };
