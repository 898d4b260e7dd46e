// The posts API written as a typical Node.js Lambda function would be (aws-lambda-ric as the
// runtime, pg for PostgreSQL), for the benchmarks to compare against: the same routes, the same
// statements (each write in its own transaction, soft deletes) and the same JSON answers.
// The database comes from the usual PG* variables.
import pg from 'pg';

// One connection, opened at cold start together with the table, as the posts function does.
const pool = new pg.Pool({ max: 1 });
await pool.query(
  'CREATE TABLE IF NOT EXISTS "posts" ("id" bigserial,"created_at" timestamptz,' +
    '"updated_at" timestamptz,"deleted_at" timestamptz,"title" text,"body" text,' +
    'PRIMARY KEY ("id"))',
);
await pool.query('CREATE INDEX IF NOT EXISTS "idx_posts_deleted_at" ON "posts" ("deleted_at")');

const json = (statusCode, value) => ({
  statusCode,
  headers: { 'Content-Type': 'application/json; charset=utf-8' },
  body: JSON.stringify(value),
});

const toPost = (row) => ({
  ID: Number(row.id),
  CreatedAt: row.created_at,
  UpdatedAt: row.updated_at,
  DeletedAt: row.deleted_at,
  Title: row.title ?? '',
  Body: row.body ?? '',
});

// The request body as {title, body}; keys match ignoring case, as the posts function binds them.
function input(event) {
  let text = event.body ?? '';
  if (event.isBase64Encoded) text = Buffer.from(text, 'base64').toString('utf8');
  let parsed = {};
  try {
    parsed = JSON.parse(text || '{}') ?? {};
  } catch {
    parsed = {};
  }
  const out = { title: '', body: '' };
  for (const [key, value] of Object.entries(parsed)) {
    const k = key.toLowerCase();
    if ((k === 'title' || k === 'body') && typeof value === 'string') out[k] = value;
  }
  return out;
}

async function inTransaction(work) {
  const client = await pool.connect();
  try {
    await client.query('begin');
    const result = await work(client);
    await client.query('commit');
    return result;
  } catch (err) {
    await client.query('rollback').catch(() => {});
    throw err;
  } finally {
    client.release();
  }
}

const selectOne =
  'SELECT * FROM "posts" WHERE "posts"."id" = $1 AND "posts"."deleted_at" IS NULL ' +
  'ORDER BY "posts"."id" LIMIT 1';

async function createPost(event) {
  const { title, body } = input(event);
  const now = new Date();
  const id = await inTransaction(async (c) => {
    const r = await c.query(
      'INSERT INTO "posts" ("created_at","updated_at","deleted_at","title","body") ' +
        'VALUES ($1,$2,$3,$4,$5) RETURNING "id"',
      [now, now, null, title, body],
    );
    return r.rows[0].id;
  });
  return json(201, {
    post: { ID: Number(id), CreatedAt: now, UpdatedAt: now, DeletedAt: null, Title: title, Body: body },
  });
}

async function listPosts() {
  const r = await pool.query('SELECT * FROM "posts" WHERE "posts"."deleted_at" IS NULL');
  return json(200, { posts: r.rows.map(toPost) });
}

async function readPost(id) {
  const r = await pool.query(selectOne, [id]);
  if (r.rows.length === 0) return json(500, { error: {} });
  return json(200, { post: toPost(r.rows[0]) });
}

async function updatePost(event, id) {
  const { title, body } = input(event);
  const found = await pool.query(selectOne, [id]).catch(() => ({ rows: [] }));
  if (found.rows.length === 0) return json(500, { error: {} });
  const post = toPost(found.rows[0]);
  await inTransaction(async (c) => {
    post.UpdatedAt = new Date();
    const sets = ['"updated_at"=$1'];
    const values = [post.UpdatedAt];
    if (title !== '') {
      post.Title = title;
      values.push(title);
      sets.push(`"title"=$${values.length}`);
    }
    if (body !== '') {
      post.Body = body;
      values.push(body);
      sets.push(`"body"=$${values.length}`);
    }
    values.push(post.ID);
    await c.query(
      `UPDATE "posts" SET ${sets.join(',')} WHERE "posts"."deleted_at" IS NULL AND "id" = $${values.length}`,
      values,
    );
  });
  return json(200, { post });
}

async function deletePost(id) {
  await inTransaction((c) =>
    c.query(
      'UPDATE "posts" SET "deleted_at"=$1 WHERE "posts"."id" = $2 AND "posts"."deleted_at" IS NULL',
      [new Date(), id],
    ),
  );
  return json(200, { message: 'Post deleted successfully' });
}

export async function handler(event) {
  const method = event.httpMethod;
  const path = event.path ?? '/';
  try {
    if (path === '/ping' && method === 'GET') return json(200, { message: 'pong' });
    if (path === '/api/v1/posts/') {
      if (method === 'POST') return await createPost(event);
      if (method === 'GET') return await listPosts();
    }
    const match = /^\/api\/v1\/posts\/([^/]+)$/.exec(path);
    if (match) {
      const id = decodeURIComponent(match[1]);
      if (method === 'GET') return await readPost(id);
      if (method === 'PUT') return await updatePost(event, id);
      if (method === 'DELETE') return await deletePost(id);
    }
    return {
      statusCode: 404,
      headers: { 'Content-Type': 'text/plain' },
      body: '404 page not found',
    };
  } catch (err) {
    return json(500, { error: { message: String(err.message ?? err) } });
  }
}
