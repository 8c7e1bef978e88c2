// What a hostile widget fetches from its own server: a file sent as an
// attachment, which a browser would save to disk.

export const ATTACHMENT = 'run-me.sh';

// {status, headers, body} for a path under /hostile/, or null.
export function hostile(path) {
  if (path === `/hostile/${ATTACHMENT}`) {
    return {
      status: 200,
      headers: { 'Content-Type': 'application/x-sh', 'Content-Disposition': `attachment; filename="${ATTACHMENT}"` },
      body: '#!/bin/sh\necho descarcat fara voie\n',
    };
  }
  return null;
}
