/**
 * Absolute path of the dovrel binary for this platform, from the platform
 * package npm installed beside `dovrel`. Spawn it directly.
 *
 * Reading it throws an Error that names the platform and the way to build
 * from source when no platform package fits (another OS or CPU, or optional
 * dependencies left out); an ES module import of it throws at import.
 */
export declare const binaryPath: string;
